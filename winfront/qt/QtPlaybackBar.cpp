#include "winfront/qt/QtPlaybackBar.h"

#include "Player/PlaybackControl.h"
#include "winfront/PlaybackClock.h"
#include "winfront/WindowMenu.h"

#include <QActionGroup>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <array>
#include <optional>

namespace {

// While the timeline is dragged the picture follows at this pace: a seek
// per mouse move would ask the player for more pictures than it can show.
constexpr int dragSeekIntervalMs = 100;
constexpr std::int64_t keySeekMs = 10'000;
// The knob's radius: the line ends this far inside the timeline, so that
// the knob shows whole at either end.
constexpr int knobRadius = 6;

}  // namespace

// The line from the start to the end of the recording with a knob at the
// moment shown. A click seeks to the moment under the pointer; a drag seeks
// while it goes on (at most every dragSeekIntervalMs) and where it ends.
class QtPlaybackBar::Timeline final : public QWidget {
public:
    Timeline(PlaybackControl& c, QWidget* parent) : QWidget(parent), control(c) {
        setFocusPolicy(Qt::NoFocus);
        setMinimumWidth(8 * knobRadius);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(3 * knobRadius);
        setCursor(Qt::PointingHandCursor);
        throttle.setSingleShot(true);
        throttle.setInterval(dragSeekIntervalMs);
        connect(&throttle, &QTimer::timeout, this, [this] { sendPending(); });
    }

    void setMoment(std::int64_t elapsedMs, std::int64_t totalMs) {
        if (elapsedMs == elapsed && totalMs == total) return;
        elapsed = elapsedMs;
        total = totalMs;
        update();
    }
    QRect line() const { return {knobRadius, height() / 2, std::max(width() - 2 * knobRadius, 0), 1}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRect l = line();
        const int knobX = l.left() + timelinePixel(dragging ? dragMs : elapsed, total, l.width());
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Mid));
        p.drawRoundedRect(QRectF(l.left(), l.top() - 2, l.width(), 4), 2, 2);
        p.setBrush(palette().color(QPalette::Highlight));
        p.drawRoundedRect(QRectF(l.left(), l.top() - 2, knobX - l.left() + 1, 4), 2, 2);
        p.setBrush(palette().color(QPalette::Button));
        p.setPen(palette().color(QPalette::Dark));
        p.drawEllipse(QPointF(knobX + 0.5, l.top() + 0.5), knobRadius - 1, knobRadius - 1);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || total <= 0) return;
        dragging = true;
        sent.reset();
        dragTo(e->position().toPoint().x());
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (dragging) dragTo(e->position().toPoint().x());
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || !dragging) return;
        dragTo(e->position().toPoint().x());
        throttle.stop();
        sendPending();
        dragging = false;
        // The knob stays where the drag ended until the player got there.
        elapsed = dragMs;
    }

private:
    void dragTo(int x) {
        const QRect l = line();
        dragMs = timelineMoment(x - l.left(), l.width(), total);
        pending = true;
        update();
        if (!throttle.isActive()) sendPending();
    }
    void sendPending() {
        if (!pending) return;
        pending = false;
        // A click's release asks for nothing more.
        if (sent == dragMs) return;
        sent = dragMs;
        control.seek(dragMs);
        throttle.start();
    }

    PlaybackControl& control;
    std::int64_t elapsed = 0;
    std::int64_t total = 0;
    bool dragging = false;
    std::int64_t dragMs = 0;  // the moment under the pointer while dragging
    bool pending = false;     // dragMs has not been asked for yet
    std::optional<std::int64_t> sent;  // the moment this drag asked for last
    QTimer throttle;
};

QtPlaybackBar::QtPlaybackBar(PlaybackControl& c, QWidget* parent)
    : QWidget(parent),
      control(c),
      playButton(new QToolButton(this)),
      time(new QLabel(this)),
      timeline(new Timeline(c, this)),
      speed(new QLabel(this)) {
    // The keyboard stays with the picture: the bar is used with the mouse.
    setFocusPolicy(Qt::NoFocus);
    playButton->setFocusPolicy(Qt::NoFocus);
    playButton->setAutoRaise(true);
    connect(playButton, &QToolButton::clicked, this, [this] { control.togglePaused(); });
    // A native window, so that it stays above the canvas (a native window
    // too) where a zoomed picture overhangs the area above the bar.
    setAttribute(Qt::WA_NativeWindow);
    setAutoFillBackground(true);

    // Room for the longest texts, so that nothing moves as they change.
    const QFontMetrics metrics(font());
    time->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("00:00:00 / 00:00:00")));
    speed->setMinimumWidth(metrics.horizontalAdvance(QString::fromLatin1(speedLabel(noWaitingSpeedIndex))));
    speed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 8, 2);
    layout->addWidget(playButton);
    layout->addWidget(time);
    layout->addWidget(timeline, 1);
    layout->addWidget(speed);
    setFixedHeight(sizeHint().height());

    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, &QtPlaybackBar::refresh);
    ticker->start(static_cast<int>(playbackClockInterval.count()));
    refresh();
}

void QtPlaybackBar::refresh() {
    const PlaybackControl::State state = control.state();
    time->setText(QString::fromStdString(elapsedOfTotal(state.elapsedMs, state.totalMs)));
    speed->setText(QString::fromLatin1(speedLabel(state.speedIndex)));
    timeline->setMoment(state.elapsedMs, state.totalMs);
    if (state.paused == pausedShown && !playButton->icon().isNull()) return;
    pausedShown = state.paused;
    // The button shows what a click does, as media players do: play while
    // paused.
    playButton->setIcon(style()->standardIcon(pausedShown ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
    playButton->setToolTip(pausedShown ? QStringLiteral("Resume") : QStringLiteral("Pause"));
}

bool QtPlaybackBar::handleKey(const QKeyEvent& key) {
    // A release belongs to whoever took the press: a key pressed with
    // Control went to the viewer, whichever modifiers its release has.
    if (key.type() == QEvent::KeyRelease) return takenKeys.erase(key.key()) > 0;
    if (key.type() != QEvent::KeyPress) return false;
    // None of the keys needs Control or Alt: with them the key is another
    // one's (AltGr, which some layouts need for the brackets, is neither).
    if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    // Holding a key repeats the seeks, steps and speed changes, but does
    // not flip the pause back and forth.
    const bool first = !key.isAutoRepeat();
    switch (key.key()) {
    case Qt::Key_Space:
        if (first) control.togglePaused();
        break;
    case Qt::Key_BracketLeft: control.slower(); break;
    case Qt::Key_BracketRight: control.faster(); break;
    case Qt::Key_Period: control.step(); break;
    case Qt::Key_Left: control.seekBy(-keySeekMs); break;
    case Qt::Key_Right: control.seekBy(keySeekMs); break;
    case Qt::Key_Home:
        if (first) control.seek(0);
        break;
    default: return false;
    }
    takenKeys.insert(key.key());
    return true;
}

void QtPlaybackBar::addMenuItems(QMenu& menu) {
    QAction* pause = menu.addAction(QString::fromLatin1(menu::pausePlaybackText));
    pause->setCheckable(true);
    pause->setData(menu::pausePlayback);
    connect(pause, &QAction::triggered, this, [this](bool checked) { control.setPaused(checked); });
    menu.addSeparator();
    auto* group = new QActionGroup(&menu);
    std::array<QAction*, noWaitingSpeedIndex + 1> speeds{};
    for (int i = 0; i <= noWaitingSpeedIndex; ++i) {
        QAction* item = menu.addAction(QString::fromLatin1(speedLabel(i)));
        item->setCheckable(true);
        item->setData(menu::firstPlaybackSpeed + i);
        group->addAction(item);
        connect(item, &QAction::triggered, this, [this, i] { control.setSpeedIndex(i); });
        speeds[i] = item;
    }
    // The checks are the player's state, read when the menu opens: a choice
    // made before is shown as the player carried it out.
    auto showState = [this, pause, speeds] {
        const PlaybackControl::State state = control.state();
        pause->setChecked(state.paused);
        for (int i = 0; i <= noWaitingSpeedIndex; ++i) speeds[i]->setChecked(i == state.speedIndex);
    };
    showState();
    connect(&menu, &QMenu::aboutToShow, &menu, showState);
}

std::string QtPlaybackBar::timeText() const { return time->text().toStdString(); }

std::string QtPlaybackBar::speedText() const { return speed->text().toStdString(); }

QRect QtPlaybackBar::timelineLine() const { return timeline->line().translated(timeline->pos()); }
