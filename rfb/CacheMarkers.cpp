#include "rfb/CacheMarkers.h"

// No update cache is wired into the client yet: every rectangle is an
// ordinary one, so a marker reaches the decoders and ends the connection
// as an unknown encoding.
MarkerResult handleCacheMarker(RfbClient*, const RectangleHeader&, int, int&) { return MarkerResult::NotAMarker; }

void translateReplayedRectangle(RfbClient*, RectangleHeader&, int, int&) {}
