// Ports plugged in and pulled out, from udev's events on the "tty" subsystem (libudev).
#include "HotPlug.h"

#include <libudev.h>

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <unistd.h>

struct THotPlugWatch::TImpl {
    udev* Udev = nullptr;
    udev_monitor* Monitor = nullptr; // null without udev (a container): rescans only
    int Wake = -1;                   // eventfd, readable once Wake() is called
};

THotPlugWatch::THotPlugWatch() : FImpl(std::make_unique<TImpl>()) {
    FImpl->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FImpl->Udev = udev_new();
    if (FImpl->Udev == nullptr)
        return;
    FImpl->Monitor = udev_monitor_new_from_netlink(FImpl->Udev, "udev");
    if (FImpl->Monitor == nullptr)
        return;
    if (udev_monitor_filter_add_match_subsystem_devtype(FImpl->Monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(FImpl->Monitor) < 0) {
        udev_monitor_unref(FImpl->Monitor);
        FImpl->Monitor = nullptr;
    }
}

THotPlugWatch::~THotPlugWatch() {
    if (FImpl->Monitor != nullptr)
        udev_monitor_unref(FImpl->Monitor);
    if (FImpl->Udev != nullptr)
        udev_unref(FImpl->Udev);
    if (FImpl->Wake >= 0)
        close(FImpl->Wake);
}

bool THotPlugWatch::WaitForChange(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{FImpl->Wake, POLLIN, 0}, {-1, POLLIN, 0}};
    if (FImpl->Monitor != nullptr)
        fds[1].fd = udev_monitor_get_fd(FImpl->Monitor);
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0)
        return false;
    if (fds[0].revents & POLLIN)
        return false;
    bool changed = false;
    // Every event waiting is taken, so that a burst (an adapter with four ports) is one change.
    while (udev_device* device = udev_monitor_receive_device(FImpl->Monitor)) {
        const char* action = udev_device_get_action(device);
        if (action != nullptr &&
            (std::string_view(action) == "add" || std::string_view(action) == "remove"))
            changed = true;
        udev_device_unref(device);
    }
    return changed;
}

bool THotPlugWatch::HearsPorts() const noexcept {
    return FImpl->Monitor != nullptr;
}

void THotPlugWatch::Wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(FImpl->Wake, &one, sizeof one);
}
