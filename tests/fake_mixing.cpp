#include "fake_mixing.h"

#include "console_warnings.h"

namespace tavjoin {

namespace {

// Static: the buffers are large, and every run starts them afresh.
Mix mix;

// A stop token that turns true at its call number at (from 0), and stays so.
struct CountedStop : StopToken {
    std::size_t calls;
    std::size_t at;
};

bool counted_stop_requested(StopToken& token)
{
    CountedStop& stop = static_cast<CountedStop&>(token);
    return stop.calls++ >= stop.at;
}

}  // namespace

FakeMix mix_fake_files(std::vector<FakeFile>& inputs, FakeFile& output, std::size_t console_fails_at,
                       std::size_t stop_at, std::size_t scan_range)
{
    CountedStop stop{{counted_stop_requested}, 0, stop_at};
    fake_console = {};
    fake_console.fails_at = console_fails_at;
    fake_console.error = EPIPE;
    watch_destination(output);
    FileHandle files[max_channels];
    for (std::size_t i = 0; i < inputs.size(); ++i)
        files[i] = handle_of(inputs[i]);
    ConsoleWarnings console = console_warnings();
    // No cap: fake_processors decides whether threads start.
    mix_files(mix, {&console, &stop, -1, scan_range}, handle_of(output), files, static_cast<int>(inputs.size()));

    FakeMix result{{},
                   mix.destination.write_error,
                   console.error,
                   fake_console.content,
                   fake_console_writes,
                   mix.threads_record};
    for (std::size_t i = 0; i < inputs.size(); ++i)
        result.read_errors[i] = mix.channels[i].read_error;
    return result;
}

ModelRun model_of(const std::vector<FakeFile>& inputs, std::size_t destination_limit)
{
    std::vector<ModelChannel> model;
    for (const FakeFile& input : inputs) {
        // Equality counts as failing, as in read_file: 5 bytes with fails_at 5 give all 5, then an
        // error.
        bool fails = input.fails_at <= input.content.size();
        model.push_back({fails ? input.content.substr(0, input.fails_at) : input.content, fails});
    }
    return model_mix(model, destination_limit);
}

}  // namespace tavjoin
