#include "agent/relay/read_ahead.h"

#include "agent/relay/await_tuple.h"

namespace de::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The agent ended its stream cleanly: it may still be reading.
bool halfClosed(const clientConn& c) {
  return c.aheadError == asio::error::eof;
}

}  // namespace

void startReadAhead(const std::shared_ptr<clientConn>& c) {
  // Bytes already buffered are the next request: nothing to wait for, and
  // they must be served without waiting for more.
  if (c->aheadPending || c->aheadError || c->in.size() > 0) return;
  size_t room = readRoom(c->in);
  if (room == 0) return;  // a full buffer of pipelined requests: nothing to watch with
  c->aheadPending = true;
  c->sock.async_read_some(c->in.prepare(room), [c](error_code ec, size_t n) {
    c->aheadPending = false;
    c->idle.unlink();
    c->in.commit(n);
    if (ec == asio::error::operation_aborted && c->idle.fired) {
      ec = {};  // gave its buffer back; the wait goes on without it
    } else if (n == 0) {
      c->aheadError = ec ? ec : asio::error::eof;
    }
    if (c->watched) {
      // Bytes of a pipelined request say the agent is still there, and so
      // may its end of the stream: an agent that has sent all it means to
      // still reads its replies (a half-close). Only a failed connection
      // ends the wait.
      if (n == 0 && c->aheadError && !halfClosed(*c)) {
        c->gone = true;
        c->watched->cancel();
      }
      c->watched = nullptr;
    }
    if (c->awaiting) c->wake.cancel();
  });
}

bool watchHangUp(const std::shared_ptr<clientConn>& c, boost::beast::tcp_stream& upstream) {
  if (halfClosed(*c)) return true;  // nothing more to read, and the reply still to give
  if (c->aheadError && c->in.size() == 0) {
    c->gone = true;
    return false;
  }
  startReadAhead(c);
  if (c->aheadPending) c->watched = &upstream;
  return true;
}

void unwatchHangUp(clientConn& c) {
  c.watched = nullptr;
}

asio::awaitable<bool> awaitNextRequest(std::shared_ptr<clientConn> c) {
  if (c->in.size() > 0) co_return true;
  startReadAhead(c);
  if (c->aheadPending) {
    enqueue(c->w.idleClients, c->idle, c->sock);
    // A timer that never expires, cancelled when the read ends: waiting for
    // it costs no system call.
    c->awaiting = true;
    c->wake.expires_at(asio::steady_timer::time_point::max());
    while (c->aheadPending) co_await c->wake.async_wait(kTuple);
    c->awaiting = false;
  }
  if (c->in.size() > 0) co_return true;
  if (c->aheadError) co_return false;
  // Idle long enough to give the buffer back: wait for the socket to turn
  // readable, holding nothing.
  c->idle.fired = false;
  c->in.shrink_to_fit();
  auto [ec] = co_await c->sock.async_wait(tcp::socket::wait_read, kTuple);
  co_return !ec;
}

}  // namespace de::relay
