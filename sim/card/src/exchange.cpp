// Resolution of one exchange epoch. While tiles run their exchange programs the
// card only records what each timed word did and when: sends (sender, first
// cycle, address, count, direction), mux switches (the end of every XPIC delay)
// and receive pointers (the end of every PIC delay). Once nothing can move, the
// epoch is played out in cycle order: every word passes each receiver's mux
// time_to_mux + 1 cycles after it leaves, is taken by the receivers whose window
// from the sender is open at that cycle, and lands 53 + 2 x row cycles later at
// the receiver's pointer. Every word must be taken, land on a pointer set
// strictly earlier, and stay inside 0x50000..0x58000; otherwise the tile at
// fault stops with the exchange-error exception.

#include <algorithm>
#include <unordered_map>

#include "model.hpp"
#include "zel_platform/events.hpp"

namespace zel_sim_card {
namespace {

namespace isa = zel_sim::isa;

constexpr std::uint32_t land_delay = 53;

struct Window {
  std::uint16_t receiver;
  std::uint8_t direction;  // direction(sender, receiver)
  std::int32_t mux_time;   // time_to_mux(sender, receiver)
  std::uint64_t open;
  std::uint64_t close;
};

enum class Kind : std::uint8_t { Land = 0, Pointer = 1, Read = 2 };

struct Event {
  std::int64_t cycle;
  Kind kind;
  std::uint32_t index;
};

struct Landing {
  std::uint16_t receiver;
  std::uint32_t word;  // index into the epoch's word list
};

struct Word {
  std::uint16_t sender;
  std::uint32_t address;
  std::uint32_t value;
  bool read;
};

}  // namespace

void CardState::resolve_epoch() {
  // Receive windows, per sender: an XPIC delay naming a tile opens a window
  // from that tile when it ends; the tile's next XPIC delay closes it. A window
  // that nothing closes takes only the word passing in its first cycle.
  std::stable_sort(muxes_.begin(), muxes_.end(),
                   [](const MuxRecord& a, const MuxRecord& b) { return a.tile < b.tile; });
  std::unordered_map<std::uint16_t, std::vector<Window>> windows;
  for (std::size_t i = 0; i < muxes_.size(); ++i) {
    const MuxRecord& record = muxes_[i];
    if (record.mux >= tile_count || record.mux == record.tile) {
      continue;
    }
    const bool closed = i + 1 < muxes_.size() && muxes_[i + 1].tile == record.tile;
    const std::uint64_t close = closed ? muxes_[i + 1].cycle : record.cycle + 1;
    windows[static_cast<std::uint16_t>(record.mux)].push_back(
        Window{record.tile, static_cast<std::uint8_t>(direction(record.mux, record.tile)),
               time_to_mux(record.mux, record.tile), record.cycle, close});
  }

  std::vector<Word> words;
  std::vector<Landing> landings;
  std::vector<Event> events;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> faults;  // (tile, exception)
  for (const SendRecord& send : sends_) {
    const auto found = windows.find(send.tile);
    for (std::uint32_t k = 0; k < send.count; ++k) {
      const auto leaves = static_cast<std::int64_t>(send.cycle + k);
      bool taken = false;
      const auto word_index = static_cast<std::uint32_t>(words.size());
      if (found != windows.end()) {
        for (const Window& window : found->second) {
          if (send.direction != 3 && send.direction != window.direction) {
            continue;
          }
          const std::int64_t passes = leaves + window.mux_time + 1;
          if (passes < 0 || static_cast<std::uint64_t>(passes) < window.open ||
              static_cast<std::uint64_t>(passes) >= window.close) {
            continue;
          }
          taken = true;
          const std::int64_t lands = passes + land_delay + 2 * (window.receiver >> 6);
          events.push_back(Event{lands, Kind::Land, static_cast<std::uint32_t>(landings.size())});
          landings.push_back(Landing{window.receiver, word_index});
        }
      }
      if (!taken) {
        faults.emplace_back(send.tile, isa::exception_exchange_error);
        continue;
      }
      events.push_back(Event{leaves, Kind::Read, word_index});
      words.push_back(Word{send.tile, send.address + 4 * k, 0, false});
    }
  }
  for (std::uint32_t i = 0; i < pointers_.size(); ++i) {
    events.push_back(Event{static_cast<std::int64_t>(pointers_[i].cycle), Kind::Pointer, i});
  }
  // Cycle order; in one cycle a word lands before a pointer set in that cycle
  // counts (a pointer must be set before the word lands), and sends read after
  // the landings of their cycle.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.cycle != b.cycle ? a.cycle < b.cycle : a.kind < b.kind;
  });

  std::vector<std::uint32_t> pointer(tile_count, 0);
  auto read_word = [this](Word& word) {
    if (!word.read) {
      word.value = tiles_[word.sender].memory.read(word.address);
      word.read = true;
    }
  };
  std::uint64_t delivered = 0;
  for (const Event& event : events) {
    switch (event.kind) {
      case Kind::Read:
        read_word(words[event.index]);
        break;
      case Kind::Pointer: {
        const PointerRecord& record = pointers_[event.index];
        pointer[record.tile] = record.address;
        break;
      }
      case Kind::Land: {
        const Landing& landing = landings[event.index];
        std::uint32_t& at = pointer[landing.receiver];
        if (at < exchange_window_begin || at >= receive_window_end) {
          faults.emplace_back(landing.receiver, isa::exception_exchange_error);
          break;
        }
        Word& word = words[landing.word];
        read_word(word);
        tiles_[landing.receiver].memory.write(at, word.value);
        at += 4;
        ++delivered;
        break;
      }
    }
  }

  for (const auto& [tile, code] : faults) {
    raise_exception(tile, 0, code);
  }
  stats_.exchange_cycles += epoch_horizon_;
  stats_.exchange_words += delivered;
  if (!sends_.empty()) {
    ++stats_.exchange_epochs;
  }
  ZEL_DEBUG(event_target, "exchange epoch resolved", {"tiles", epoch_tiles_.size()},
            {"cycles", epoch_horizon_}, {"sent_words", words.size()},
            {"delivered_words", delivered}, {"faults", faults.size()});

  for (const std::uint16_t t : epoch_tiles_) {
    Tile& tile = tiles_[t];
    tile.epoch_events = false;
    Context& supervisor = tile.contexts[0];
    if (supervisor.wait == Wait::EpochPause) {
      supervisor.wait = Wait::None;
      make_runnable(t);
    }
  }
  epoch_tiles_.clear();
  sends_.clear();
  muxes_.clear();
  pointers_.clear();
  epoch_horizon_ = 0;
}

}  // namespace zel_sim_card
