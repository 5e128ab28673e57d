/*
 * Keeps the takes' regions in one list sorted by playing order, and hands them to the audio thread
 * by swapping whole lists. Each change builds a new list under the lock. publish() then swaps the
 * live pointer and parks the old list with the block count at the time of the swap.
 * freeReplacedLists() drops parked lists once blocksDone has passed that count. A rate change is
 * handled by converting regions outside the lock, and each converted region is swapped in only if
 * both the rate and the region are still current.
 */
#include "PublishedRegions.h"

#include "Resampling.h"

#include <algorithm>

namespace marlune
{

bool isHeardOver (const Region& later, const Region& earlier) noexcept
{
    if (later.take != earlier.take)
        return later.take > earlier.take;
    if (later.phrase != earlier.phrase)
        return later.phrase > earlier.phrase;
    // Equal take, phrase and start count as heard over, so a new region goes after any existing
    // region with the same key.
    return later.startSample >= earlier.startSample;
}

Region regionAtRate (const Region& region, double rate)
{
    Region converted;
    converted.startSample = sampleAtRate (region.startSample, region.sampleRate, rate);
    converted.audio = resampleMono (region.audio, region.sampleRate, rate);
    converted.take = region.take;
    converted.phrase = region.phrase;
    converted.sampleRate = rate;
    return converted;
}

PublishedRegions::PublishedRegions()
    : current (std::make_unique<List>())
{
    live.store (current.get());
}

PublishedRegions::~PublishedRegions() = default;

void PublishedRegions::insert (Region region)
{
    // The rate may change while the clip is converted: then it is converted again.
    for (;;)
    {
        // Conversion runs outside the lock, so the rate is checked again under it; if setRate
        // moved it meanwhile, the loop converts the already converted region again.
        if (const auto target = getRate(); region.sampleRate != target)
            region = regionAtRate (region, target);

        const juce::ScopedLock sl (lock);
        if (rate == region.sampleRate)
        {
            publish (withRegionInPlace (*current, std::make_shared<const Region> (std::move (region))));
            break;
        }
    }
    // Runs after the lock's scope ends, so removed clips are destroyed without holding it.
    freeReplacedLists();
}

void PublishedRegions::setRate (double newRate)
{
    const juce::ScopedLock sl (lock);
    rate = newRate;
}

double PublishedRegions::getRate() const
{
    const juce::ScopedLock sl (lock);
    return rate;
}

PublishedRegions::List::const_iterator PublishedRegions::firstAtAnotherRate() const
{
    // Only called with the lock held; the rates are compared exactly, so any difference at all
    // counts as another rate.
    return std::find_if (current->begin(), current->end(), [this] (const auto& r) { return r->sampleRate != rate; });
}

bool PublishedRegions::isAllAtRate() const
{
    const juce::ScopedLock sl (lock);
    return firstAtAnotherRate() == current->end();
}

void PublishedRegions::convertToRate (const std::function<bool()>& shouldStop)
{
    for (;;)
    {
        // Checked before each region, so a stop can leave the list partly converted, and
        // isAllAtRate() then stays false.
        if (shouldStop && shouldStop())
            return;

        std::shared_ptr<const Region> old;
        double target = 0.0;
        {
            const juce::ScopedLock sl (lock);
            target = rate;
            const auto found = firstAtAnotherRate();
            if (found == current->end())
                return;
            old = *found;
        }

        // Outside the lock: the list stays readable and publishable meanwhile.
        auto converted = std::make_shared<const Region> (regionAtRate (*old, target));
        {
            const juce::ScopedLock sl (lock);
            const auto place = std::find (current->begin(), current->end(), old);
            // If the rate moved on, or replaceWith removed the old region, the converted copy is
            // dropped and the loop searches again.
            if (rate == target && place != current->end())
            {
                // Its take and phrase are unchanged, and so is its place in
                // playing order among the regions at the same rate.
                auto next = std::make_unique<List> (*current);
                (*next)[(size_t) (place - current->begin())] = std::move (converted);
                publish (std::move (next));
            }
        }
        freeReplacedLists();
    }
}

std::unique_ptr<PublishedRegions::List> PublishedRegions::withRegionInPlace (const List& list, std::shared_ptr<const Region> added)
{
    auto next = std::make_unique<List>();
    next->reserve (list.size() + 1);
    next->assign (list.begin(), list.end());

    // From the end, since a new region is usually the newest.
    auto place = next->end();
    // Walks back past every region the new one is not heard over: adding take 2 to takes [1, 2, 3]
    // stops after the existing take 2, giving [1, 2, new 2, 3].
    while (place != next->begin() && ! isHeardOver (*added, **std::prev (place)))
        --place;
    next->insert (place, std::move (added));
    return next;
}

void PublishedRegions::replaceWith (std::vector<Region> regions)
{
    List list;
    list.reserve (regions.size());
    for (auto& region : regions)
        list.push_back (std::make_shared<const Region> (std::move (region)));
    replaceWith (std::move (list));
}

void PublishedRegions::replaceWith (List list)
{
    auto next = std::make_unique<List> (std::move (list));
    {
        const juce::ScopedLock sl (lock);
        publish (std::move (next));
    }
    freeReplacedLists();
}

PublishedRegions::List PublishedRegions::snapshot() const
{
    const juce::ScopedLock sl (lock);
    return *current;
}

std::vector<Region> PublishedRegions::copy() const
{
    std::vector<Region> out;
    for (const auto& region : snapshot())
        out.push_back (*region);
    return out;
}

void PublishedRegions::publish (std::unique_ptr<List> next)
{
    if (whilePublishing)
        whilePublishing();

    // Stored before the swap, so size() may briefly disagree with the live list.
    count.store ((int) next->size());
    live.store (next.get(), std::memory_order_seq_cst);
    // Read after the swap: a block not yet counted here may still read the old list.
    replaced.push_back ({ std::move (current), blocksDone.load (std::memory_order_seq_cst) });
    current = std::move (next);
}

void PublishedRegions::freeReplacedLists()
{
    std::vector<Replaced> unused;
    {
        const juce::ScopedLock sl (lock);
        const auto done = blocksDone.load (std::memory_order_seq_cst);
        const auto firstInUse = std::stable_partition (replaced.begin(), replaced.end(),
                                                       [done] (const Replaced& r) { return done > r.blocksDoneAtSwap; });
        std::move (replaced.begin(), firstInUse, std::back_inserter (unused));
        replaced.erase (replaced.begin(), firstInUse);
    }
    // The clips of removed regions are freed here, outside the lock.
}

void PublishedRegions::freeReplacedListsWhileNoBlockRuns()
{
    std::vector<Replaced> unused;
    // The lock is declared after unused, so it is released before the parked lists are destroyed.
    const juce::ScopedLock sl (lock);
    unused.swap (replaced);
}

} // namespace marlune
