/*
 * Draws the instrument list as a header band followed by fixed-height rows, and turns pointer
 * movement and clicks into hover highlights and a selection. rowAt maps a y position to a row with
 * the same layout constants that paint and paintRow draw with, so hit-testing matches the drawing
 * only while they agree. A click stores the chosen slug in the processor's selectedPmi under
 * libraryLock, bumps libraryVersion only when the slug changed, then runs onSelect. Each read of
 * the library takes its own copy of the list.
 */
#include "OrvaneLibraryRail.h"

namespace
{
    // The "LIBRARY" header fills y 0 to 39; the first row's band begins at 40.
    constexpr int firstRowTop = 40;
    // Each row's band is 56 pixels tall; paintRow's 48-pixel card starts 4 pixels into it (top at
    // 44 plus the row offset).
    constexpr int rowPitch = 56;

    // Example: row 2 starts 112 pixels below row 0.
    int rowOffset (int row) { return rowPitch * row; }
}

OrvaneLibraryRail::OrvaneLibraryRail (MarluneInstrumentProcessor& p) : processor (p) {}

int OrvaneLibraryRail::rowAt (int y) const
{
    // Needed before the division: y = 20 would give (20 - 40) / 56, which truncates toward zero to
    // row 0 instead of no row.
    if (y < firstRowTop)
        return -1;

    // Example: y = 100 gives (100 - 40) / 56 = 1, row 1 if the library holds at least two entries.
    const auto row = (y - firstRowTop) / rowPitch;
    return row < (int) processor.getLibrary().size() ? row : -1;
}

void OrvaneLibraryRail::mouseMove (const juce::MouseEvent& e)
{
    const auto row = rowAt (e.getPosition().y);
    // Repaints only when the pointer crosses into another row, not on every move within one.
    if (row == hoverRow)
        return;

    hoverRow = row;
    repaint();
}

void OrvaneLibraryRail::mouseExit (const juce::MouseEvent&)
{
    // Nothing was highlighted, so leaving needs no redraw.
    if (hoverRow < 0)
        return;

    hoverRow = -1;
    repaint();
}

void OrvaneLibraryRail::mouseUp (const juce::MouseEvent& e)
{
    const auto row = rowAt (e.getPosition().y);
    if (row < 0)
        return;

    // A fresh copy, which may be shorter than the one rowAt checked.
    const auto library = processor.getLibrary();
    if (row >= (int) library.size())
        return; // the list shrank between the two copies

    // Refers into the local copy, so it stays valid while the lock is held and the slug compared.
    const auto& slug = library[(size_t) row].slug;
    bool changed = false;
    {
        const juce::ScopedLock sl (processor.libraryLock);
        if (processor.selectedPmi != slug)
        {
            processor.selectedPmi = slug;
            changed = true;
        }
    }

    // Incremented outside the lock and only on a real change, so clicking the selected row leaves
    // the version alone but still runs onSelect.
    if (changed)
        ++processor.libraryVersion;

    if (onSelect)
        onSelect();

    repaint();
}

void OrvaneLibraryRail::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.fillAll (palette::railBg);

    if (h > 0)
    {
        g.setColour (palette::hair);
        // One-pixel hairline down the right edge.
        g.fillRect (w - 1, 0, 1, h);
    }

    g.setColour (palette::dim);
    g.setFont (juce::FontOptions (10.5f, juce::Font::bold).withKerningFactor (0.3f));
    g.drawText ("LIBRARY", juce::Rectangle<int> (16, 0, w - 24, firstRowTop), juce::Justification::centredLeft, true);

    const auto library = processor.getLibrary();
    // An empty library shows a loading line and no footer.
    if (library.empty())
    {
        g.setColour (palette::dim.withAlpha ((juce::uint8) 0xB2));
        g.setFont (juce::FontOptions (12.0f, juce::Font::plain));
        g.drawText ("Loading your library...", juce::Rectangle<int> (16, firstRowTop, w - 24, 30),
                    juce::Justification::topLeft, true);
        return;
    }

    const auto selected = processor.getSelectedPmi();
    for (size_t i = 0; i < library.size(); ++i)
        paintRow (g, (int) i, library[i], library[i].slug == selected);

    // The band after the last row; the divider sits 14 pixels into it (54) and the footer text 26
    // pixels in (66).
    const auto afterRows = rowOffset ((int) library.size());

    // Equivalent to w > 34, which keeps the divider's width w - 34 positive.
    if (w - 14 > 20)
    {
        g.setColour (palette::hair);
        g.fillRect (20, 54 + afterRows, w - 34, 1);
    }

    g.setColour (palette::dim.withAlpha ((juce::uint8) 0xA6));
    g.setFont (juce::Font (juce::FontOptions (11.0f, juce::Font::plain)).italicised());
    g.drawText ("More instruments coming soon", juce::Rectangle<int> (20, 66 + afterRows, w - 28, 18),
                juce::Justification::topLeft, true);
}

void OrvaneLibraryRail::paintRow (juce::Graphics& g, int row, const MarluneInstrumentProcessor::PmiInfo& info,
                                  bool selected) const
{
    const auto w = getWidth();
    const auto dy = rowOffset (row);
    // The width is clamped at 0 so a very narrow rail draws no negative-width card.
    const juce::Rectangle<float> card (8.0f, (float) (44 + dy), (float) juce::jmax (0, w - 16), 48.0f);
    constexpr float cardCorner = 9.0f;

    auto nameColour = palette::cream.withAlpha ((juce::uint8) 0xD9);
    auto descriptionColour = palette::dim;

    if (selected)
    {
        g.setColour (palette::honey.withAlpha ((juce::uint8) 0x21));
        g.fillRoundedRectangle (card, cardCorner);
        g.setColour (palette::honey.withAlpha ((juce::uint8) 0x59));
        g.drawRoundedRectangle (card, cardCorner, 1.0f);
        g.setColour (palette::honey);
        // A 3 by 32 honey bar at the card's left edge marks the selection.
        g.fillRoundedRectangle (10.0f, (float) (52 + dy), 3.0f, 32.0f, 1.5f);

        nameColour = palette::cream;
        descriptionColour = palette::honeyHi.withAlpha ((juce::uint8) 0xD9);
    }
    else if (row == hoverRow)
    {
        g.setColour (palette::cream.withAlpha ((juce::uint8) 0x0F));
        g.fillRoundedRectangle (card, cardCorner);
    }

    g.setColour (nameColour);
    g.setFont (juce::FontOptions (14.0f, juce::Font::bold));
    g.drawText (info.name, juce::Rectangle<int> (20, 49 + dy, w - 32, 18), juce::Justification::topLeft, true);

    g.setColour (descriptionColour);
    g.setFont (juce::FontOptions (11.0f, juce::Font::plain));
    // An instrument with no description reads "Ready".
    g.drawText (info.description.isEmpty() ? juce::String ("Ready") : info.description,
                juce::Rectangle<int> (20, 69 + dy, w - 32, 16), juce::Justification::topLeft, true);
}
