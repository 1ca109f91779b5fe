// The serial kit's receive and transmit rings: a fixed ring of bytes, filled and drained
// either a byte at a time or through contiguous spans for read() and write().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace async::kit {

// A fixed ring of bytes; capacity set once by port_attach_buffers.
class Ring {
  public:
    bool allocate(std::size_t bytes) {
        buf_.reset(new (std::nothrow) uint8_t[bytes]);
        cap_ = buf_ ? bytes : 0;
        clear();
        return buf_ != nullptr;
    }
    bool ready() const { return cap_ != 0; }
    std::size_t size() const { return count_; }
    std::size_t room() const { return cap_ - count_; }
    void clear() { head_ = count_ = 0; }
    void push(uint8_t b) {
        std::size_t tail = head_ + count_; // below 2 * cap_: no division per byte
        buf_[tail >= cap_ ? tail - cap_ : tail] = b;
        ++count_;
    }
    // n bytes at the tail; the caller has made sure room() >= n.
    void push_block(const uint8_t *bytes, std::size_t n) {
        std::size_t tail = head_ + count_;
        if (tail >= cap_)
            tail -= cap_;
        const std::size_t first = n < cap_ - tail ? n : cap_ - tail;
        std::memcpy(buf_.get() + tail, bytes, first);
        std::memcpy(buf_.get(), bytes + first, n - first);
        count_ += n;
    }
    int pop() {
        if (count_ == 0)
            return -1;
        const uint8_t b = buf_[head_];
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
        --count_;
        return b;
    }
    // The contiguous free space at the tail, for a read() straight into the ring.
    uint8_t *free_span(std::size_t &len) {
        const std::size_t tail = (head_ + count_) % cap_;
        len = count_ == cap_ ? 0 : (tail >= head_ ? cap_ - tail : head_ - tail);
        return buf_.get() + tail;
    }
    void commit(std::size_t n) { count_ += n; }
    // The contiguous filled space at the head, for a write() straight from the ring.
    const uint8_t *data_span(std::size_t &len) const {
        len = count_ == 0 ? 0 : (head_ + count_ <= cap_ ? count_ : cap_ - head_);
        return buf_.get() + head_;
    }
    void consume(std::size_t n) {
        head_ = (head_ + n) % cap_;
        count_ -= n;
        if (count_ == 0)
            head_ = 0; // refilled from its start, a full ring leaves in one write
    }

  private:
    std::unique_ptr<uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace async::kit
