#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace marlune
{

/** A rendered clip placed on the host's timeline. */
struct Region
{
    juce::int64 startSample = 0;
    juce::AudioBuffer<float> audio;
    juce::uint32 take = 0;            // the arming it was captured in
    juce::int32 phrase = 0;           // capture order within the take: later ones are heard over earlier ones
    double sampleRate = 48000.0;      // the rate startSample and audio are counted at
};

/** The same region counted at another rate: the same place on the timeline
    in seconds, its audio resampled. Takes time in proportion to the clip. */
Region regionAtRate (const Region& region, double rate);

/** True when `later` belongs after `earlier` in playing order: by take, then
    by phrase (the order the phrases were played in, whatever order they
    finished in), then by place on the timeline. */
bool isHeardOver (const Region& later, const Region& earlier) noexcept;

/** The takes' regions as playback reads them.

    The audio thread reads the live list with one atomic load and never waits
    for anything: no lock guards it, so no reader and no publisher can make
    a block go without its regions. Every other thread goes through a lock
    of the list's own. Publishing prepares a whole new list beside the live
    one and swaps it in with one exchange; a replaced list is freed off the
    audio thread, once a block has ended since the swap (a block that began
    before it may still be reading the old list), or when no block can run.
*/
class PublishedRegions
{
public:
    using List = std::vector<std::shared_ptr<const Region>>;

    PublishedRegions();
    ~PublishedRegions();

    //==============================================================================
    // Audio thread: one load at the start of a block, one count at its end.

    /** The list to play this block. Stays valid until blockDone(). */
    const List& forBlock() const noexcept            { return *live.load (std::memory_order_seq_cst); }
    void blockDone() noexcept                         { blocksDone.fetch_add (1, std::memory_order_seq_cst); }

    //==============================================================================
    // Any other thread.

    /** The number of regions, without a lock. */
    int size() const noexcept                         { return count.load(); }

    /** Adds a region at its place in playing order (see isHeardOver). A
        region at another rate than the list's is converted first, on the
        calling thread. */
    void insert (Region region);

    /** Replaces every region. */
    void replaceWith (std::vector<Region> regions);
    void replaceWith (List regions);
    void clear()                                      { replaceWith (List {}); }

    /** The rate the host now runs at. Regions counted at another rate are
        not played (they would sound at the wrong speed and place) until
        convertToRate() has brought them to it. */
    void setRate (double rate);
    double getRate() const;

    /** Converts, one at a time, every region not at the list's rate, each
        replaced whole in one swap. Returns early, with regions left to
        convert, when shouldStop() says so. Any thread but the audio thread. */
    void convertToRate (const std::function<bool()>& shouldStop = {});

    /** True when every region is at the list's rate. */
    bool isAllAtRate() const;

    /** The live list, sharing its regions; in playing order. */
    List snapshot() const;

    /** A copy of every region, in playing order. */
    std::vector<Region> copy() const;

    /** Frees the replaced lists no block can still be reading. */
    void freeReplacedLists();

    /** Frees every replaced list: only while no block can run (after
        releaseResources, or from the destructor). */
    void freeReplacedListsWhileNoBlockRuns();

    /** Tests: runs on the publishing thread inside the lock, just before the
        new list is swapped in. */
    std::function<void()> whilePublishing;

private:
    static std::unique_ptr<List> withRegionInPlace (const List& list, std::shared_ptr<const Region> added);
    void publish (std::unique_ptr<List> next);     // with lock held
    List::const_iterator firstAtAnotherRate() const; // with lock held

    struct Replaced
    {
        std::unique_ptr<List> list;
        juce::uint64 blocksDoneAtSwap = 0;
    };

    juce::CriticalSection lock;
    std::unique_ptr<List> current;                 // what `live` points to (lock)
    double rate = 48000.0;                         // the host's, that regions are converted to (lock)
    std::vector<Replaced> replaced;                // waiting to be freed (lock)
    std::atomic<const List*> live { nullptr };
    std::atomic<juce::uint64> blocksDone { 0 };
    std::atomic<int> count { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PublishedRegions)
};

} // namespace marlune
