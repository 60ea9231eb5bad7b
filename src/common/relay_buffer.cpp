#include "common/relay_buffer.hpp"

#include <vector>

namespace velk {
namespace {

// Each thread keeps its idle buffers, so a relay takes and returns one without a lock or a
// shared cache line. A thread that only returns (never takes) just frees past the cap.
class BufferPool {
 public:
  std::unique_ptr<RelayBuffer> Get() {
    if (free_.empty()) return std::make_unique_for_overwrite<RelayBuffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<RelayBuffer> b) {
    if (b && free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 128;  // 4 MiB held at most per thread
  std::vector<std::unique_ptr<RelayBuffer>> free_;
};

BufferPool& buffers() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace

std::unique_ptr<RelayBuffer> TakeRelayBuffer() { return buffers().Get(); }
void ReturnRelayBuffer(std::unique_ptr<RelayBuffer> b) { buffers().Put(std::move(b)); }

}  // namespace velk
