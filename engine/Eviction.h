// Keeping memory bounded on long projects: blocks far from the playhead give
// up their samples (as a render makes them, and on every idle frame) and get
// them back, nearest first, when the playhead comes near. A delivery makes
// each evicted block's audio again as it takes the block, once for all its
// kinds (DeliveryAudio); a bounce restores the blocks of the events it
// bounces.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"
#include "platform/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The one eviction rule: a block of [start, start + duration) seconds
// keeps its samples while it overlaps playhead ± window (its end after
// playhead - window and its start before playhead + window).
bool FarFromPlayhead(double start, double duration, double playhead, double window);

// Whether a block just rendered into `engine` gives up its samples at once
// (evictAsRendered and far from the playhead).
bool EvictsAsRendered(const AudioEngine& engine, const CacheBlock& block);

// Once per frame (UI thread, no busy task): evicts the blocks outside
// playhead ± evictWindow, restores at most six evicted blocks inside it
// (rendered without the lock, swapped in under it). Returns at once while
// the cache is not ready.
void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount);

// Releases a block's samples; it keeps every other field. Caller holds the
// engine's mutex.
void EvictBlockAudioLocked(AudioEngine& engine, CacheBlock& block);
// The same for a block not in the engine yet.
void EvictBlockAudio(CacheBlock& block);

// Restores every evicted block, or with events only those events' blocks
// (with its source channels, as its render made it). Renders without the
// engine mutex and swaps each block's samples in under it, so playback goes
// on meanwhile. Not to be called with the mutex held (the audio thread would
// wait for the whole call).
void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results,
                          const std::set<int32_t>* events = nullptr);

// engine.blocks[index] with its samples, for a reader that takes blocks
// one at a time and changes none (a delivery, a bounce): the block itself
// while it holds them; else `scratch`, made a copy of it whose audio (and
// source channels) are rendered again from layers[resultIndex], sample for
// sample as its render made them. Such a reader holds one block's audio,
// not the film's. While a delivery is made from the engine
// (DeliveryAudio), a block of the engine is made once for all its takes.
// A block whose layer is not in `layers` comes back as it is. Takes no
// lock: the caller keeps the blocks from changing.
const CacheBlock& BlockWithAudio(const AudioEngine& engine, size_t index, const std::vector<Result>& layers,
                                 CacheBlock& scratch);
// The same for a block of the engine found by its reader.
const CacheBlock& BlockWithAudio(const AudioEngine& engine, const CacheBlock& block,
                                 const std::vector<Result>& layers, CacheBlock& scratch);

// scratch = an evicted block with its audio (and source channels) made
// again from layers[block.resultIndex], counted in deliveryRemakes.
void MakeBlockAudio(const AudioEngine& engine, const CacheBlock& block, const std::vector<Result>& layers,
                    CacheBlock& scratch);

// Whether a block has a second channel, holding its samples or not (an
// evicted block keeps its stereo flag).
bool BlockHasSecondChannel(const CacheBlock& block);

// Test seam, called on the respawning thread, without the engine mutex, just
// before each evicted block is rendered (block index at the time of the
// call). Null in the program; tests hold a render here to watch the lock.
using RespawnProbe = std::function<void(AudioEngine& engine, size_t blockIndex)>;
extern RespawnProbe gRespawnProbe;

// The space an export leaves free on its volume at the least: its
// free-space pre-check refuses to begin below it.
inline constexpr uint64_t kExportFreeFloorBytes = uint64_t(64) << 20;

// The one rule for a delivery's made-blocks file: how many bytes it may take
// on a volume with `available` bytes free, when the delivery's own files
// will take `deliveryBytes` there. A quarter of what is left once the
// delivery and the export's free floor are set aside; 0 (no file at all)
// when nothing is. So the file never takes space the delivery's files or
// its pre-checks need, however the writers go about their writing.
uint64_t DeliveryScratchBudget(uint64_t available, uint64_t deliveryBytes);

// The folder a delivery into `folder` makes its made-blocks file in:
// `folder`, or while it does not exist yet the nearest folder above it that
// does. On a volume without unnamed files the file has a name there for a
// moment, kDeliveryScratchPrefix and six characters of mkostemp's.
std::string DeliveryScratchFolder(const std::string& folder);
inline constexpr const char kDeliveryScratchPrefix[] = ".quillfen-delivery-";

// Test seam: true stands for a volume without unnamed files, so the
// made-blocks file is a named one unlinked at once, as there.
extern bool gDeliveryNamedScratchOnly;

// Records a pass's duration and counts.
void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending);

// The audio of evicted blocks made again for one delivery, each block once.
//
// A delivery of several kinds takes every block once per kind (the
// mixdown, the stems, the tracks, the clips, the reverb stem, the AAF
// essences and fold comps), each kind in an order of its own: a stem takes
// its bus's blocks across the whole film before the next stem starts, a
// track its track's. So the audio made for the first kind that takes an
// evicted block could only be held for the others by holding most of the
// film's. Instead it is kept on the disk: in a file of the delivery's own
// volume that has no name (nothing is left behind, also when the program is
// killed), written once as the block is made and read back by every later
// take. The process holds one block per reader, as before; what the file
// holds sits in the system's page cache, which the system gives back to
// others as it needs.
//
// Helper threads make the blocks the delivery will take ahead of the
// writers, in block order, so the writers mostly read. A block a writer
// asks for while a helper makes it is waited for, never made twice; one no
// helper has reached yet is made by the writer itself. The file takes at
// most what DeliveryScratchBudget leaves it beside the delivery's own
// files, and is not made when that is nothing; a block that does not fit
// (or that the disk refuses) is made again at every take, as it would be
// without this.
//
// One instance per delivery, attached to its engine (AudioEngine::delivery)
// from construction to destruction; BlockWithAudio takes its
// evicted blocks through it. The engine's blocks must not change meanwhile.
class DeliveryAudio {
public:
    // For the evicted blocks of `engine` that overlap [rangeStart, rangeEnd)
    // seconds, whose layers are `layers` (aligned with the blocks'
    // resultIndex). The file goes in `folder` (or, until it exists, its
    // nearest folder that does), whose volume the delivery's files will
    // take `deliveryBytes` of. helpers: threads making blocks ahead, 0 for
    // none. Attaches itself to the engine.
    DeliveryAudio(const AudioEngine& engine, const std::vector<Result>& layers, const std::string& folder,
                  double rangeStart, double rangeEnd, int32_t helpers, uint64_t deliveryBytes);

    // The bytes the made-blocks file may take (0: it was not made).
    uint64_t Budget() const { return budget_; }
    ~DeliveryAudio();
    DeliveryAudio(const DeliveryAudio&) = delete;
    DeliveryAudio& operator=(const DeliveryAudio&) = delete;

    // engine.blocks[index] (evicted, its layer in `layers`) with its audio,
    // in `scratch`: read back when it was made before, else made now (and
    // kept for the next take).
    const CacheBlock& Take(size_t index, const std::vector<Result>& layers, CacheBlock& scratch);

    // Helpers a delivery uses: one per core but the writer's and one for
    // the files' writes, at least one.
    static int32_t DefaultHelpers();

private:
    enum class State : uint8_t { Waiting, Making, Kept, NotKept };
    struct Kept {
        State state = State::Waiting;
        uint64_t offset = 0;
        std::vector<uint64_t> counts;  // samples of left, right, then each source channel
        std::vector<uint32_t> roles;   // what the make set besides the samples
        int32_t frames = 0;
        uint8_t stereo = 0, hasSourceChannels = 0, sourceIsBFormat = 0;
    };

    void Help();
    // scratch = the block with its audio made from layers.
    void Make(size_t index, const std::vector<Result>& layers, CacheBlock& scratch) const;
    // Writes scratch's audio to the file; false when it does not fit or
    // the disk refuses it.
    bool Keep(size_t index, const CacheBlock& made);
    bool ReadBack(size_t index, CacheBlock& scratch);
    // The block is made: read back from now on, or made at every take.
    void Settle(size_t index, bool kept);
    // Make, Keep and Settle (also when the make throws, which it passes
    // on); whether the block was kept.
    bool MakeAndKeep(size_t index, const std::vector<Result>& layers, CacheBlock& scratch);

    const AudioEngine& engine_;
    const std::vector<Result>& layers_;
    FileDescriptor fd_;  // the unnamed file, -1 when there is none
    uint64_t budget_ = 0;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::vector<Kept> kept_;  // per engine block; under mutex_
    uint64_t end_ = 0;        // under mutex_: bytes of the file in use
    std::vector<size_t> ahead_;  // the blocks helpers make, in order
    size_t next_ = 0;            // under mutex_: the next of ahead_
    bool stopping_ = false;      // under mutex_
    std::vector<std::thread> helpers_;
};
