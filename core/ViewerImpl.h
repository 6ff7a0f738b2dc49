#pragma once

#include "rfb/RfbClient.h"

#include <atomic>
#include <memory>
#include <mutex>

// The viewer's handle on its protocol client, shared between its threads.
// The client is held by shared ownership: a thread that sends through it
// holds it for the duration of the send, so the session thread can drop it
// at any time without another thread using a destroyed client.
class ViewerImpl {
public:
    // Takes ownership of a client and of the extension settings it points
    // to; both are freed with the last reference, the client first.
    static std::shared_ptr<RfbClient> adopt(RfbClient* client, std::unique_ptr<ExtensionSettings> extension) {
        client->extension = extension.get();
        return std::shared_ptr<RfbClient>(client, [ext = extension.release()](RfbClient* c) {
            destroyClient(c);
            delete ext;
        });
    }

    std::shared_ptr<RfbClient> client() const {
        std::lock_guard lock(clientLock);
        return handle;
    }
    void setClient(std::shared_ptr<RfbClient> client) {
        std::lock_guard lock(clientLock);
        handle = std::move(client);
    }
    // Empties the handle; returns the client so that the caller decides
    // where its last reference goes.
    std::shared_ptr<RfbClient> takeClient() {
        std::lock_guard lock(clientLock);
        running = false;
        return std::move(handle);
    }

    // The client completed its connection.
    std::atomic<bool> running{false};

private:
    mutable std::mutex clientLock;  // guards the handle itself
    std::shared_ptr<RfbClient> handle;
};
