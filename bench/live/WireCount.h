// What the DevTools client moves over its socket, counted from outside it:
// the client writes each request with send() and ends it with a NUL byte, and
// reads replies with read() on the same socket.
#pragma once

namespace wire {
long long Requests();  // requests sent so far
long long BytesIn();   // bytes read from DevTools sockets so far
}  // namespace wire
