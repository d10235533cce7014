// Lines read from a pipe whose writer is not trusted to keep them short:
// each line at most a given size, a longer one dropped whole and told once,
// so that the buffer never holds more than that size.
#pragma once

#include <cstddef>
#include <string>

namespace kivo {

// Reads a pipe's bytes as lines of at most `max_bytes`: a longer line is
// dropped whole (told once by `too_long`), never kept beyond that size.
class LineReader {
public:
    explicit LineReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    // Takes `bytes`, calling `line` for each whole line and `too_long` for
    // each line dropped.
    template <typename Line, typename TooLong>
    void take(const char* bytes, std::size_t n, Line&& line, TooLong&& too_long);
    // The end of the stream: what is left is a last line.
    template <typename Line>
    void finish(Line&& line);

private:
    std::size_t max_bytes_;
    std::string buffer_;
    bool skipping_ = false;  // inside a line too long, up to its end
};

template <typename Line, typename TooLong>
void LineReader::take(const char* bytes, std::size_t n, Line&& line, TooLong&& too_long) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            if (!skipping_) line(buffer_);
            buffer_.clear();
            skipping_ = false;
        } else if (!skipping_) {
            if (buffer_.size() == max_bytes_) {
                buffer_.clear();
                skipping_ = true;
                too_long();
            } else {
                buffer_ += c;
            }
        }
    }
}

template <typename Line>
void LineReader::finish(Line&& line) {
    if (!skipping_ && !buffer_.empty()) line(buffer_);
    buffer_.clear();
    skipping_ = false;
}

}  // namespace kivo
