#include "vkey/frame.h"

#include <stdexcept>

namespace vkey {

void Request::Need(size_t pos, size_t count) const {
    if (pos > length_ || count > length_ - pos) throw Failure(kMalformed);
}

uint8_t Request::U8(size_t pos) const {
    Need(pos, 1);
    return bytes_[pos];
}

uint16_t Request::U16le(size_t pos) const {
    Need(pos, 2);
    return static_cast<uint16_t>(bytes_[pos] | bytes_[pos + 1] << 8);
}

uint32_t Request::U32le(size_t pos) const {
    Need(pos, 4);
    return static_cast<uint32_t>(bytes_[pos]) | static_cast<uint32_t>(bytes_[pos + 1]) << 8 |
           static_cast<uint32_t>(bytes_[pos + 2]) << 16 | static_cast<uint32_t>(bytes_[pos + 3]) << 24;
}

const uint8_t* Request::Span(size_t pos, size_t count) const {
    Need(pos, count);
    return bytes_ + pos;
}

Bytes Request::BytesAt(size_t pos, size_t count) const {
    const uint8_t* start = Span(pos, count);
    return Bytes(start, start + count);
}

void Response::MakeRaw() {
    raw_ = true;
    bytes_.clear();
}

void Response::Fail(int16_t status) {
    raw_ = false;
    uint16_t word = static_cast<uint16_t>(status);
    bytes_ = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
}

int16_t Response::StatusValue() const {
    if (raw_) return kOk;
    return static_cast<int16_t>(bytes_[0] | bytes_[1] << 8);
}

// An answer that does not fit the report is a handler bug, not something a host can
// cause: it throws a logic error, which the dispatcher reports as an internal error.
void Response::Reserve(size_t count) const {
    if (count > kAnswerSize - bytes_.size()) throw std::length_error("answer larger than the report");
}

void Response::Put8(uint8_t v) {
    Reserve(1);
    bytes_.push_back(v);
}

void Response::Put16le(uint16_t v) {
    Reserve(2);
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
}

void Response::Put32le(uint32_t v) {
    Reserve(4);
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void Response::Put32be(uint32_t v) {
    Reserve(4);
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void Response::PutBytes(const uint8_t* data, size_t count) {
    Reserve(count);
    bytes_.insert(bytes_.end(), data, data + count);
}

Bytes Response::Report() const {
    Bytes report = bytes_;
    report.resize(kAnswerSize, 0);
    return report;
}

}  // namespace vkey
