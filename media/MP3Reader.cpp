#include "media/MP3Reader.h"

#include <mpg123.h>

namespace {

[[noreturn]] void Fail(int code, const std::string& fileName, const std::string& what) {
    throw EMP3ReaderError(code, "Cannot decode " + fileName + ": " + what + " (" + mpg123_plain_strerror(code) + ")");
}

} // namespace

void TMP3Reader::StreamCloser::operator()(mpg123_handle_struct* stream) const {
    mpg123_close(stream);
    mpg123_delete(stream);
}

TMP3Reader::TMP3Reader(const std::string& fileName, bool flag) : flag_(flag), fifo_(std::make_unique<TFIFO>()) {
    // Each failure below leaves by an exception; the members made so far
    // release themselves (stream, buffer, queue) on the way out.
    mpg123_init();  // a no-op on current libraries, needed by old ones
    int err = MPG123_OK;
    stream_.reset(mpg123_new(nullptr, &err));
    if (!stream_)
        Fail(err, fileName, "no decoder");
    mpg123_handle* mh = stream_.get();

    // No messages on standard error; sound as the client plays it: 16-bit
    // signed samples at the file's own rate and channel count.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if ((err = mpg123_format_none(mh)) != MPG123_OK ||
        (err = mpg123_format2(mh, 0, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16)) != MPG123_OK)
        Fail(err, fileName, "output format refused");

    if (mpg123_open(mh, fileName.c_str()) != MPG123_OK)
        Fail(mpg123_errcode(mh), fileName, "cannot open the file");

    long rate = 0;
    int channels = 0, encoding = 0;
    if ((err = mpg123_getformat(mh, &rate, &channels, &encoding)) != MPG123_OK)
        Fail(err == MPG123_ERR ? mpg123_errcode(mh) : err, fileName, "no MPEG audio found");
    if (rate <= 0 || channels <= 0 || encoding != MPG123_ENC_SIGNED_16)
        Fail(MPG123_BAD_OUTFORMAT, fileName, "unexpected output format");

    format_.wFormatTag = WAVE_FORMAT_PCM;
    format_.nChannels = static_cast<uint16_t>(channels);
    format_.nSamplesPerSec = static_cast<uint32_t>(rate);
    format_.wBitsPerSample = 16;
    format_.nBlockAlign = static_cast<uint16_t>(channels * 2);
    format_.nAvgBytesPerSec = format_.nSamplesPerSec * format_.nBlockAlign;
    format_.cbSize = 0;

    buffer_.resize(format_.nAvgBytesPerSec / 4);

    // The header alone proves little (a stray sync word in any file can
    // pass for one): the first quarter second must really decode.
    size_t done = 0;
    err = mpg123_read(mh, buffer_.data(), buffer_.size(), &done);
    if ((err != MPG123_OK && err != MPG123_DONE) || done == 0) {
        if (err == MPG123_ERR)
            err = mpg123_errcode(mh);
        Fail(err == MPG123_OK ? MPG123_DONE : err, fileName, "no sound decoded");
    }
    filled_ = done;
}

TMP3Reader::~TMP3Reader() = default;
