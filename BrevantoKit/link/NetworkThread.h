#pragma once

// The one thread that runs all socket and TLS work of the process (thread name
// "brevanto.net"). Started on first use and never stopped or destroyed, so it is
// never torn down under a running connection at exit. Nothing but link/ posts to it;
// connections and listeners hand every result on to their own executors.

#include <memory>

namespace brevanto {

class NetworkThread {
public:
    static NetworkThread& shared();
    // True on the network thread itself.
    bool isCurrent() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    NetworkThread();
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
