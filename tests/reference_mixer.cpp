/*
 * Computes expected results byte by byte, and makes the byte streams to compare them on. The mix
 * takes one frame from each channel in turn; the bits of a frame's control byte alone decide its
 * length, so frames can only be found by walking from the stream's start. Reader and writer keep
 * their positions across frames, and the first read or write that fails ends the whole mix.
 */
#include "reference_mixer.h"

#include "never_resync.h"

#include <random>

namespace tavjoin {

namespace {

struct ModelReader {
    const ModelChannel& channel;
    std::size_t position = 0;
    // A read failed: not merely the channel's last byte taken, since a
    // write that fails after it ends the mix before the next read.
    bool failed = false;
    bool ran_out = false;

    // false at the end of the stream or at a failed read
    bool read(char& byte)
    {
        if (position == channel.bytes.size()) {
            failed = channel.fails_at_end;
            ran_out = true;
            return false;
        }
        byte = channel.bytes[position++];
        return true;
    }
};

struct ModelWriter {
    ModelRun& run;
    std::size_t limit;

    // false once the destination takes no more
    bool write(char byte)
    {
        // Refuses before appending, so the destination never exceeds the limit, and a limit of 0
        // takes nothing.
        if (run.destination.size() == limit)
            return false;
        run.destination += byte;
        return true;
    }
};

bool copy_one(ModelReader& reader, ModelWriter& writer)
{
    char byte;
    // The read comes first and short-circuits: at the end of a channel nothing is written, while a
    // refused write has already used up its byte.
    return reader.read(byte) && writer.write(byte);
}

std::size_t model_frame_length(char control)
{
    // Two bytes for 0x20 and one for 0x40 follow the control byte: 0x07 gives 1, 0x40 gives 2,
    // 0x20 gives 3 and 0x60 gives 4.
    return 1 + (control & 0x20 ? 2 : 0) + (control & 0x40 ? 1 : 0);
}

// The frame copy exactly as the tool promises it, one byte per step.
bool model_copy_frame(ModelReader& reader, ModelWriter& writer)
{
    char control;
    if (!reader.read(control) || !writer.write(control))
        return false;
    if (control & 0x20)
        if (!copy_one(reader, writer) || !copy_one(reader, writer))
            return false;
    if (control & 0x40) {
        // Counted before the noise byte is read or written, so a frame cut just ahead of it still
        // warns: control byte 0x40 with a limit of 1 gives one warning.
        ++writer.run.warnings;
        if (!copy_one(reader, writer))
            return false;
    }
    return true;
}

}  // namespace

// Needs at least one channel, as only a failed frame copy leaves the loop.
ModelRun model_mix(const std::vector<ModelChannel>& channels, std::size_t destination_limit)
{
    std::vector<ModelReader> readers;
    for (const ModelChannel& channel : channels)
        readers.push_back({channel});
    ModelRun run;
    ModelWriter writer{run, destination_limit};
    for (;;) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const std::size_t frame_start = readers[i].position;
            if (!model_copy_frame(readers[i], writer)) {
                if (readers[i].failed)
                    run.failed_channel = static_cast<int>(i);
                // Stays false when the write failed, which leaves ended_channel at -1.
                if (readers[i].ran_out) {
                    run.ended_channel = static_cast<int>(i);
                    // The position has moved only if the control byte was read; otherwise the
                    // channel ended between frames.
                    run.ended_inside_frame = readers[i].position > frame_start;
                }
                return run;
            }
        }
    }
}

std::vector<bool> model_frame_starts(const std::string& bytes)
{
    std::vector<bool> starts(bytes.size());
    for (std::size_t position = 0; position < bytes.size(); position += model_frame_length(bytes[position]))
        starts[position] = true;
    return starts;
}

ModelBlock model_block(const std::string& stream, std::size_t first, std::size_t size)
{
    ModelBlock block{std::vector<unsigned char>(size / 8 + 1), 0, 0, 0, false};
    const std::size_t end = first + size;
    // Walks from the stream's start, not from first, since only there is a frame known to begin.
    for (std::size_t position = 0, next; position < end; position = next) {
        next = position + model_frame_length(stream[position]);
        const bool noise = (stream[position] & 0x40) != 0;
        // With first 4, a 4-byte frame at 2 has next 6, so 2 of its bytes open the block.
        if (position < first && next > first)
            block.entry_state = static_cast<unsigned>(next - first);
        if (position >= first) {
            block.starts[(position - first) / 8] |= static_cast<unsigned char>(1u << (position - first) % 8);
            block.noise_frames += noise;
        }
        if (next > end) {
            block.exit_state = static_cast<unsigned>(next - end);
            // The noise byte is the frame's last, at next - 1. With end 10, a 4-byte frame at 8
            // has it at 11, so it waits; one at 7 has it at 10, the very next byte, and does not.
            block.noise_warning_waits = noise && next - 1 > end;
        }
    }
    return block;
}

std::string warnings(std::uint64_t count)
{
    std::string lines;
    for (std::uint64_t i = 0; i < count; ++i)
        lines += "Warning : noise data found\n";
    return lines;
}

std::string random_stream(std::size_t length, std::uint32_t seed, bool with_noise)
{
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        unsigned value = generator() & 0xFF;
        // Clears the bit in every byte, not just control bytes, so it holds wherever frames fall.
        byte = static_cast<char>(with_noise ? value : value & ~0x40u);
    }
    return bytes;
}

std::string never_resynchronising_stream(std::size_t length, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes;
    while (bytes.size() < length) {
        // A coin picks the frame's length: its control byte's pair flag.
        const std::size_t frame = generator() & 1 ? 2 : 4;
        for (std::size_t offset = 0; offset < frame; ++offset) {
            auto random = static_cast<unsigned char>(generator() & 0xFF);
            if (offset == 0)
                random = static_cast<unsigned char>(frame == 2 ? random & ~pair_flag : random | pair_flag);
            bytes += static_cast<char>(never_resync_byte(random, offset));
        }
    }
    // Whole frames were appended, so up to 3 bytes too many are cut here.
    bytes.resize(length);
    return bytes;
}

// The pattern must not be empty unless length is 0, or the loop never ends.
std::string repeated(const std::string& pattern, std::size_t length)
{
    std::string bytes;
    while (bytes.size() < length)
        bytes += pattern;
    bytes.resize(length);
    return bytes;
}

}  // namespace tavjoin
