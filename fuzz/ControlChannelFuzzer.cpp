// Reads control-channel requests and viewer messages from arbitrary bytes
// until the stream fails: no input may crash, hang or read out of bounds.
#include "control/IPCMsg.h"
#include "control/IPCReader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool requests : {true, false}) {
        MemoryByteSource source(std::vector<std::uint8_t>(data, data + size));
        for (;;) {
            const IPCReadResult result = requests ? readRequest(source) : readViewerMessage(source);
            if (result.status != IPCReadStatus::ok) break;
            describeFrame(result.frame);
            if (result.frame.code == IPCCode::connect) IPCConnectMsg::decode(result.frame.payload);
            if (result.frame.code == IPCCode::updateControls) IPCUpdateControlsMsg::decode(result.frame.payload);
        }
    }
    return 0;
}
