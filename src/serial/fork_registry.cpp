/*
 * Keeps the open ports in a list under one mutex that fork() also takes, so the child never walks
 * a half-changed list.
 */
#include "serial/fork_registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>

namespace movrek::usb {

ForkRegistry& ForkRegistry::instance() {
  // The static's initializer runs once, so the fork handlers are installed a single time, before
  // any port can be added.
  static ForkRegistry* registry = [] {
    auto* created = new ForkRegistry;
    ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().detach_all_in_child(); });
    return created;
  }();
  return *registry;
}

void ForkRegistry::add(Member* port) {
  std::lock_guard lock(mutex_);
  ports_.push_back(port);
}

void ForkRegistry::remove(Member* port) {
  std::lock_guard lock(mutex_);
  std::erase(ports_, port);
}

// In the child, right after fork(), with mutex_ held since the prepare step.
void ForkRegistry::detach_all_in_child() {
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (Member* port : ports_) port->detach_in_child(null_device);
  if (null_device >= 0) ::close(null_device);
  // The child's only thread descends from the one that locked in the prepare step, so it may
  // unlock.
  mutex_.unlock();
}

}  // namespace movrek::usb
