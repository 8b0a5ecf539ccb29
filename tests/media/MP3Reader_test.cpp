/*
 * Tests the MP3 reader's constructor. On real files it must report a 16-bit PCM format matching
 * the encoding, fill a quarter-second buffer, and leave its FIFO empty. On anything that does not
 * decode it must throw EMP3ReaderError with a non-zero code and the path in the message. Fixtures
 * are made on the fly by writing a WAV tone and encoding it with lame, and tests skip when lame is
 * absent or fails. One kept MP3 and a text file come from the source tree.
 */
#include "media/MP3Reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "platform/ProcessStart.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestServer.h"

using testsupport::ReadFile;
using testsupport::Sandbox;

namespace {

std::string Asset(const std::string& name) {
    return testsupport::SourceDir() + "/tests/assets/media/" + name;
}

// 16-bit little-endian PCM of a 440 Hz tone.
std::string Tone(unsigned rate, unsigned channels, double seconds) {
    std::string pcm;
    // Each frame writes the same sample to every channel, low byte first. For example, 8000 Hz
    // mono for 1.0 s gives 8000 frames, or 16000 bytes.
    const size_t frames = static_cast<size_t>(rate * seconds);
    for (size_t i = 0; i < frames; ++i) {
        // An amplitude of 8000 stays well inside the int16_t range.
        auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
        for (unsigned c = 0; c < channels; ++c) {
            pcm += static_cast<char>(v & 0xFF);
            pcm += static_cast<char>((v >> 8) & 0xFF);
        }
    }
    return pcm;
}

// Writes a canonical WAV header with a RIFF size of 36 plus the data size, a 16-byte fmt chunk and
// PCM tag 1. The byte rate is rate·channels·2 and the block align is channels·2. For example,
// 44100 Hz stereo gives 176400 bytes per second and a block align of 4.
std::string Wav(unsigned rate, unsigned channels, const std::string& pcm) {
    // Bytes are written little-endian by shifting, whatever the host's byte order.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + u32(static_cast<uint32_t>(36 + pcm.size())) + "WAVEfmt " + u32(16) + u16(1) +
           u16(static_cast<uint16_t>(channels)) + u32(rate) + u32(rate * channels * 2) +
           u16(static_cast<uint16_t>(channels * 2)) + u16(16) + "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
}

// Encodes a tone with lame; empty when lame is missing or fails.
std::string MakeMp3(const Sandbox& box, const std::string& name, unsigned rate, unsigned channels, double seconds) {
    std::string lame = FindOnPath("lame");
    if (lame.empty())
        return std::string();
    std::string wav = box.Write(name + ".wav", Wav(rate, channels, Tone(rate, channels, seconds)));
    pid_t pid = -1;
    // Mono input is encoded as mono and anything else as joint stereo. --resample takes kHz, so
    // 22050 becomes 22.05, keeping the output rate equal to the input rate.
    if (StartProcess(lame, {"--silent", "-m", channels == 1 ? "m" : "j", "--resample", std::to_string(rate / 1000.0),
                            wav, box / name},
                     &pid) != 0)
        return std::string();
    int status = 0;
    // Only a normal exit with status 0 counts. A signal or any other status returns empty, like a
    // missing lame.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string();
    return box / name;
}

TEST(MP3Reader, FormatAndQuarterSecondBufferOfRealFiles) {
    struct Case { unsigned rate, channels; };
    const std::vector<Case> cases = {{8000, 1}, {22050, 1}, {32000, 2}, {44100, 2}, {48000, 2}};
    Sandbox box;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
        std::string file = MakeMp3(box, "tone" + std::to_string(c.rate) + ".mp3", c.rate, c.channels, 1.0);
        if (file.empty())
            GTEST_SKIP() << "lame could not make the fixtures";
        TMP3Reader reader(file, false);
        const WAVEFORMATEX& f = reader.AudioFormat();
        EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(f.nChannels, c.channels);
        EXPECT_EQ(f.nSamplesPerSec, c.rate);
        EXPECT_EQ(f.wBitsPerSample, 16);
        EXPECT_EQ(f.nBlockAlign, c.channels * 2);
        EXPECT_EQ(f.nAvgBytesPerSec, c.rate * c.channels * 2);
        EXPECT_EQ(f.cbSize, 0);
        // The buffer holds a quarter second of decoded PCM. For 44100 Hz stereo that is 176400 / 4
        // = 44100 bytes.
        EXPECT_EQ(reader.SampleSize(), f.nAvgBytesPerSec / 4);
        // A one-second file fills the buffer completely on construction, while nothing has been
        // put into the FIFO yet.
        EXPECT_EQ(reader.SampleFilled(), reader.SampleSize());
        EXPECT_EQ(reader.FIFO().BlockCount(), 0u);
        // The second constructor argument was false here, and the kept fixture below passes true
        // and expects true.
        EXPECT_FALSE(reader.Flag());
    }
}

TEST(MP3Reader, KeptFixtureAndAFileShorterThanTheBuffer) {
    TMP3Reader reader(Asset("tone.mp3"), true);
    EXPECT_EQ(reader.AudioFormat().nSamplesPerSec, 22050u);
    EXPECT_EQ(reader.AudioFormat().nChannels, 1);
    // 22050 Hz mono 16-bit is 44100 bytes per second, and a quarter of that is 11025.
    EXPECT_EQ(reader.SampleSize(), 22050u * 2 / 4);
    EXPECT_TRUE(reader.Flag());

    Sandbox box;
    // 0.05 s is far shorter than a quarter second, so the buffer is expected to be partly but not
    // completely filled.
    std::string shortFile = MakeMp3(box, "short.mp3", 44100, 2, 0.05);
    if (shortFile.empty())
        GTEST_SKIP() << "lame could not make the fixture";
    TMP3Reader brief(shortFile, false);
    EXPECT_GT(brief.SampleFilled(), 0u);
    EXPECT_LT(brief.SampleFilled(), brief.SampleSize());
}

TEST(MP3Reader, FilesThatDoNotDecodeFailTheConstruction) {
    Sandbox box;
    // A fixed seed makes the noise, and any failure it causes, the same on every run.
    std::mt19937 random(12345);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::string mp3 = ReadFile(Asset("tone.mp3"));
    ASSERT_GT(mp3.size(), 1000u);
    // An ID3v2 tag that promises more bytes than the file has.
    std::string hugeTag = std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10) + std::string(100, 'x');

    struct Case { std::string name, path; };
    const std::vector<Case> cases = {
        {"missing file", box / "cache/others/check.mp3"},
        {"folder", box.MakeDir("cache")},
        {"empty file", box.Write("empty.mp3", "")},
        {"text", Asset("not-mp3.txt")},
        {"noise", box.Write("noise.mp3", noise)},
        {"all bits set", box.Write("ff.mp3", std::string(8192, '\xff'))},
        {"wave sound", box.Write("tone.wav", Wav(44100, 2, Tone(44100, 2, 0.5)))},
        {"first bytes of an MP3", box.Write("cut.mp3", mp3.substr(0, 40))},
        {"tag and nothing else", box.Write("tag.mp3", hugeTag)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // A case passes only by throwing EMP3ReaderError. Successful construction is reported
            // as a failure, and any other exception escapes and fails the test.
            TMP3Reader reader(c.path, false);
            ADD_FAILURE() << "constructed, format " << reader.AudioFormat().nSamplesPerSec << " Hz";
        } catch (const EMP3ReaderError& e) {
            EXPECT_NE(e.Code(), 0);
            // The message must contain the exact path that was passed in.
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

} // namespace
