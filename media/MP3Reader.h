#pragma once
// The MP3 check: whether this machine can decode MP3 sound. A TMP3Reader
// opens the file for decoding (libmpg123), learns its audio format and
// decodes the first quarter of a second into its sample buffer; it plays
// nothing. Construction succeeds only for a file that really decodes: a
// missing file, one that is no MPEG audio, or one that yields no sound raises
// EMP3ReaderError, and everything made up to then is released.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/FIFO.h"

struct mpg123_handle_struct;

// The PCM format as the sound APIs of the client describe it.
constexpr uint16_t WAVE_FORMAT_PCM = 1;
struct WAVEFORMATEX {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};

// A failed step of the construction, with the decoder's result code
// (libmpg123's error or message number; MPG123_DONE when the file gave no
// sound at all).
class EMP3ReaderError : public std::runtime_error {
public:
    EMP3ReaderError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

class TMP3Reader {
public:
    // flag is kept and not read (the window passes false).
    TMP3Reader(const std::string& fileName, bool flag);
    ~TMP3Reader();
    TMP3Reader(const TMP3Reader&) = delete;
    TMP3Reader& operator=(const TMP3Reader&) = delete;

    // 16-bit signed PCM at the file's rate and channel count.
    const WAVEFORMATEX& AudioFormat() const { return format_; }
    // A quarter of a second: nAvgBytesPerSec / 4 bytes, rounded down.
    size_t SampleSize() const { return buffer_.size(); }
    const unsigned char* SampleBuffer() const { return buffer_.data(); }
    // How much of the buffer the first decode filled (less than its size
    // only for a file shorter than a quarter of a second).
    size_t SampleFilled() const { return filled_; }
    bool Flag() const { return flag_; }
    TFIFO& FIFO() { return *fifo_; }

private:
    struct StreamCloser {
        void operator()(mpg123_handle_struct* stream) const;
    };

    // Released in the reverse order: the stream, then the buffer, then the queue.
    bool flag_;
    std::unique_ptr<TFIFO> fifo_;
    std::vector<unsigned char> buffer_;
    std::unique_ptr<mpg123_handle_struct, StreamCloser> stream_;
    WAVEFORMATEX format_;
    size_t filled_ = 0;
};
