// Mixing over the fake file layer, and the model's answer for the same
// fake files: what the copier's tests and the fuzzer compare.
#pragma once

#include "fake_file_io.h"
#include "frame_copier.h"
#include "reference_mixer.h"

#include <vector>

namespace tavjoin {

struct FakeMix {
    int read_errors[max_channels];
    int write_error;
    int console_error;
    std::string console;
    std::vector<ConsoleWrite> console_writes;
    FileThreadsRecord threads;
};

// Mixes the channels into the destination as the tool does; the console fails at console_fails_at, and a stop
// is requested at the stop_at-th time the mixer asks its token (from 0), and from then on. A single channel
// scanned on threads is scanned in ranges of scan_range bytes.
FakeMix mix_fake_files(std::vector<FakeFile>& channels, FakeFile& destination,
                       std::size_t console_fails_at = std::numeric_limits<std::size_t>::max(),
                       std::size_t stop_at = std::numeric_limits<std::size_t>::max(),
                       std::size_t scan_range = longest_scan_range);

// The model's run over the same channels: a channel whose read fails at an
// offset is its bytes up to there, failing at their end. A destination that
// failed takes what the mixer offered it.
ModelRun model_of(const std::vector<FakeFile>& channels,
                  std::size_t destination_limit = std::numeric_limits<std::size_t>::max());

}  // namespace tavjoin
