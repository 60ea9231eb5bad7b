/*
 * Gives tests two connected in-memory connections, so stream code can run without sockets. Both
 * ends share one object with two directions; an end writes into the direction of its own side and
 * reads from the other. Reads and writes look at a direction under its mutex, and when they can't
 * proceed they release it and suspend on a channel until the direction changes.
 */
#include "support/pipe.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <mutex>
#include <string>

namespace velk::test {

namespace {

using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction: bytes written by one end, read by the other.
struct Direction {
  // One slot per channel is enough: it keeps a wake-up that comes before the wait starts, and a
  // second one would add nothing, because waiters check the state again.
  explicit Direction(const net::any_io_executor& ex) : readable(ex, 1), writable(ex, 1) {}
  std::mutex mu;
  std::string buf;
  // Bytes before off are already read, so buf.size() - off is the unread amount, and that is what
  // capacity limits.
  size_t off = 0;
  bool writerDone = false;  // writer closed: reads drain, then EOF
  bool readerGone = false;  // reader closed: writes fail
  Channel readable;
  Channel writable;
};

struct Shared {
  Shared(const net::any_io_executor& e, size_t cap)
      : ex(e), capacity(cap), dirs{Direction(e), Direction(e)} {}
  net::any_io_executor ex;
  size_t capacity;
  Direction dirs[2];
};

Task<bool> wait(Channel& ch) {
  auto [ec] = co_await ch.async_receive(kAwait);
  co_return !ec;
}

void notify(Channel& ch) { ch.try_send(boost::system::error_code{}); }

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<Shared> sh, int side) : sh_(std::move(sh)), side_(side) {}

  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override {
    Direction& d = sh_->dirs[1 - side_];
    for (;;) {
      {
        std::lock_guard lk(d.mu);
        if (d.readerGone) co_return Fail("use of closed network connection", ErrorKind::kClosed);
        const size_t avail = d.buf.size() - d.off;
        if (avail > 0) {
          const size_t n = std::min(avail, buf.size());
          std::memcpy(buf.data(), d.buf.data() + d.off, n);
          d.off += n;
          if (d.off == d.buf.size()) {
            d.buf.clear();
            d.off = 0;
          }
          notify(d.writable);
          co_return n;
        }
        if (d.writerDone) co_return Fail("EOF", ErrorKind::kEOF);
      }
      if (!co_await wait(d.readable)) co_return Fail("operation was canceled", ErrorKind::kCanceled);
    }
  }

  // Returns once the whole buffer is queued or an error ends it. With capacity 65536 and 100000
  // bytes, the first pass queues 65536 and the writer waits; after 4096 are read, used is 61440
  // and the next pass adds 4096.
  Task<Result<size_t>> Write(net::const_buffer buf) override {
    Direction& d = sh_->dirs[side_];
    const auto* p = static_cast<const char*>(buf.data());
    size_t done = 0;
    while (done < buf.size()) {
      {
        std::lock_guard lk(d.mu);
        if (d.writerDone) co_return Fail("use of closed network connection", ErrorKind::kClosed);
        if (d.readerGone) co_return Fail("broken pipe", ErrorKind::kReset);
        const size_t used = d.buf.size() - d.off;
        if (used < sh_->capacity) {
          const size_t n = std::min(sh_->capacity - used, buf.size() - done);
          d.buf.append(p + done, n);
          done += n;
          notify(d.readable);
          continue;
        }
      }
      if (!co_await wait(d.writable)) co_return Fail("operation was canceled", ErrorKind::kCanceled);
    }
    co_return done;
  }

  // Both channels are signalled: a waiting reader must wake to see the end, and a write still
  // suspended on this end must wake to fail.
  void CloseWrite() override {
    Direction& d = sh_->dirs[side_];
    std::lock_guard lk(d.mu);
    d.writerDone = true;
    notify(d.readable);
    notify(d.writable);
  }

  void Close() override {
    CloseWrite();
    // The first direction's lock is already released here; holding both could deadlock when the
    // two ends close at once.
    Direction& in = sh_->dirs[1 - side_];
    std::lock_guard lk(in.mu);
    in.readerGone = true;
    notify(in.readable);
    notify(in.writable);
  }

  bool CanHalfClose() const override { return true; }
  std::string RemoteAddr() const override { return side_ == 0 ? "pipe:b" : "pipe:a"; }
  std::string LocalAddr() const override { return side_ == 0 ? "pipe:a" : "pipe:b"; }
  net::any_io_executor Executor() const override { return sh_->ex; }

 private:
  std::shared_ptr<Shared> sh_;
  int side_;
};

}  // namespace

PipePair MakePipe(const net::any_io_executor& ex, size_t capacity) {
  auto sh = std::make_shared<Shared>(ex, capacity);
  return {std::make_shared<PipeConn>(sh, 0), std::make_shared<PipeConn>(sh, 1)};
}

}  // namespace velk::test
