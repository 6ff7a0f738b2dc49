// A program that starts crash reporting like the viewer and then crashes on
// purpose, for the crash-reporting tests.
//
//   crash_victim <company code> segv    writes to an unmapped address
//   crash_victim <company code> abort   calls abort()
//   crash_victim <company code> thread  writes to an unmapped address on a second thread
//   crash_victim <company code> wait    takes commands on standard input:
//       "handler" prints the handler's process id, "segv" crashes, "exit" ends
//
// It first prints "started=<0|1> handler=<pid> startup_us=<time spent in
// startCrashReporter>".
#include "crash/CrashClient.h"
#include "crash/CrashReporter.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

// Not inlined and not instrumented, so that the fault happens here and the
// backtrace names this function. (Outside an anonymous namespace: LLDB 14
// leaves the names of such functions out of its backtraces.)
__attribute__((noinline, no_sanitize("address", "undefined"))) void crashDeliberately(int value) {
    volatile std::uintptr_t unmapped = 0x10;  // hidden from the optimiser
    *reinterpret_cast<volatile int*>(unmapped) = value;
}

[[gnu::noinline]] void crashThroughACaller(int value) {
    crashDeliberately(value + 1);
    std::printf("still alive\n");  // keeps the call from becoming a tail call
}

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::cerr << "usage: crash_victim <company code> segv|abort|thread|wait" << std::endl;
        return 2;
    }
    const auto begin = std::chrono::steady_clock::now();
    const bool started = startCrashReporter(std::atoi(argv[1]), fileVersionString());
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    std::cout << "started=" << started << " handler=" << crash::CrashClient::instance().handlerPid()
              << " startup_us=" << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()
              << std::endl;

    const std::string how = argv[2];
    if (how == "segv") crashThroughACaller(41);
    if (how == "abort") std::abort();
    if (how == "thread") std::thread([] { crashThroughACaller(41); }).join();
    if (how != "wait") return 2;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "handler") std::cout << crash::CrashClient::instance().handlerPid() << std::endl;
        if (command == "segv") crashThroughACaller(41);
        if (command == "exit") return 0;
    }
    return 0;
}
