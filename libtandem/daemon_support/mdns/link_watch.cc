/*
 * Subscribes to the kernel's link and address notices and turns each datagram into callbacks: one
 * with the index of each link reported as not running, then one with 0. open binds the socket and
 * starts the first receive; each completed receive starts the next, until close or a cancelled
 * socket ends the chain.
 */
#include "daemon_support/mdns/link_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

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
        // closed_ is tested as well because a receive that finished before close may still have
        // its handler queued, with no error.
        if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        if (!ec) {
            // Every message counts as a change; a link reported without
            // carrier is named, since it may be back before anyone looks.
            const unsigned char* data = self->buffer_.data();
            bool any = false;
            for (std::size_t off = 0; off + sizeof(nlmsghdr) <= n;) {
                nlmsghdr h;
                std::memcpy(&h, data + off, sizeof h);
                // nlmsg_len counts the header, so a smaller value could stall the walk, and one
                // beyond the remaining bytes would read past the datagram.
                if (h.nlmsg_len < sizeof h || h.nlmsg_len > n - off) break;
                any = true;
                if (h.nlmsg_type == RTM_NEWLINK && h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    ifinfomsg info;
                    std::memcpy(&info, data + off + NLMSG_HDRLEN, sizeof info);
                    if (!(info.ifi_flags & IFF_RUNNING) && info.ifi_index > 0)
                        self->changed_(static_cast<unsigned>(info.ifi_index));
                }
                // Messages start on 4-byte boundaries: one of 30 bytes moves the offset by 32.
                off += NLMSG_ALIGN(h.nlmsg_len);
            }
            if (any) self->changed_(0);
        } else if (ec == asio::error::no_buffer_space) {
            self->changed_(0);  // messages were lost: look anyway
        }
        self->receive();
    });
}

}  // namespace tandem::mdns
