#include "daemon_support/mdns/link_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace tandem::mdns {

LinkWatch::LinkWatch(asio::io_context& io, Changed changed)
    : socket_(io), changed_(std::move(changed)), buffer_(16384) {}

std::shared_ptr<LinkWatch> LinkWatch::open(asio::io_context& io, Changed changed) {
    std::shared_ptr<LinkWatch> w(new LinkWatch(io, std::move(changed)));
    const asio::generic::raw_protocol protocol(AF_NETLINK, NETLINK_ROUTE);
    std::error_code ec;
    w->socket_.open(protocol, ec);
    if (ec) return nullptr;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    w->socket_.bind(asio::generic::raw_protocol::endpoint(&sa, sizeof sa, NETLINK_ROUTE), ec);
    if (ec) return nullptr;
    w->receive();
    return w;
}

void LinkWatch::close() {
    closed_ = true;
    std::error_code ec;
    socket_.close(ec);
}

void LinkWatch::receive() {
    socket_.async_receive(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
        if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        if (!ec) {
            // Every message counts as a change; a link reported without
            // carrier is named, since it may be back before anyone looks.
            unsigned lost = 0;
            bool any = false;
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<const nlmsghdr*>(self->buffer_.data()); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                any = true;
                if (h->nlmsg_type == RTM_NEWLINK && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
                    if (!(info->ifi_flags & IFF_RUNNING) && info->ifi_index > 0) lost = static_cast<unsigned>(info->ifi_index);
                }
                if (lost) {
                    self->changed_(lost);
                    lost = 0;
                }
            }
            if (any) self->changed_(0);
        } else if (ec == asio::error::no_buffer_space) {
            self->changed_(0);  // messages were lost: look anyway
        }
        self->receive();
    });
}

}  // namespace tandem::mdns
