#pragma once
// The DMA processor of a simulated card: it takes the personality commands
// the host sends (reset streams, configure the memory layout, build, start
// and check descriptors, ...), records each with its stream mask and
// payload, answers with the result word a test set for the sub-command (0
// by default) and keeps the card's DMA status block as the commands shape
// it: a memory layout gives each stream of its mask its size, built
// descriptors count as defined, and a descriptor check reports them
// completed (or the count a test set for the stream).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;

struct ProcessorCommand {
    std::uint64_t txn;
    std::uint32_t sub;
    std::uint32_t mask;
    std::vector<std::uint32_t> payload;
};

class CardProcessor {
  public:
    CardProcessor();
    // One command; `forced` is the result word a test set for the
    // sub-command.  The result word and up to three detail words.
    std::array<std::uint32_t, 4> command(Card &card, std::uint64_t txn, std::uint32_t sub,
                                         std::uint32_t mask, std::span<const std::uint32_t> words,
                                         std::optional<std::uint32_t> forced);

    std::vector<ProcessorCommand> log;
    // Bytes a memory layout gives each stream (index: stream number).
    std::array<std::uint32_t, 25> stream_bytes{};
    // Completed descriptors a check reports, by stream (else the defined).
    std::map<std::uint32_t, std::int32_t> completed;
};

// The control command "dma ..." (see the README).
std::string processor_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
