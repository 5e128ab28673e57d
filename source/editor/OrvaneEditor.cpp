/*
 * Builds the plug-in's main window: a header and background always, a sign-in card with its button
 * while signed out, and, while signed in, the library rail beside either an instrument panel for
 * the selected slug or a hint label. Children are added hidden, and syncToState alone decides
 * which are shown and replaces the panel when the selection changes. A 33 ms timer compares the
 * processor's sign-in flag and library version with the values syncToState last recorded, re-syncs
 * only on a difference, and ticks the visible panel. The tooltip window borrows the look-and-feel
 * of whatever it describes and must drop it before that panel is destroyed.
 */
#include "OrvaneEditor.h"

#include "BinaryData.h"

namespace
{
    constexpr int editorWidth = 760;
    constexpr int editorHeight = 544;
    // About 30 polls a second.
    constexpr int pollPeriodMs = 33;
    constexpr int headerHeight = 62;
    constexpr int maxRailWidth = 214;
    constexpr int cardWidth = 430;
    constexpr int cardHeight = 312;
    constexpr float cardCorner = 22.0f;

    // A missing resource gives an empty image, which drawLogoInto skips, so the header and card
    // simply draw without a logo.
    juce::Image loadLogo()
    {
        int size = 0;
        if (const auto* data = BinaryData::getNamedResource ("MarluneLogo_png", size))
            return juce::ImageCache::getFromMemory (data, size);

        return {};
    }

    /** Top-left corner of the sign-in card, centred below the header. */
    juce::Point<int> cardOrigin (int w, int h)
    {
        // At the default 760 by 544 this gives x = 380 - 215 = 165 and y = (544 - 62) / 2 - 94 =
        // 147, so the card spans y 147 to 459.
        return { w / 2 - cardWidth / 2, (h - headerHeight) / 2 - 94 };
    }

    void drawLogoInto (juce::Graphics& g, const juce::Image& logo, juce::Rectangle<float> box)
    {
        if (logo.isValid())
            g.drawImage (logo, box, juce::RectanglePlacement::centred);
    }
}

//==============================================================================
OrvaneTooltipWindow::OrvaneTooltipWindow (juce::Component& parent, int delayMs)
    : juce::TooltipWindow (&parent, delayMs)
{
    // The tip is a rounded panel: its corners must show the editor behind it.
    setOpaque (false);
}

// Detaches the borrowed look-and-feel before the window is destroyed.
OrvaneTooltipWindow::~OrvaneTooltipWindow()
{
    setLookAndFeel (nullptr);
}

// Each time a tip is fetched, the window takes on the hovered component's look-and-feel, so the
// tip is drawn in that component's style.
juce::String OrvaneTooltipWindow::getTipFor (juce::Component& c)
{
    // Only components inside the editor: their look-and-feels outlive this window.
    if (auto* parent = getParentComponent(); parent != nullptr && &c != this && parent->isParentOf (&c))
        setLookAndFeel (&c.getLookAndFeel());

    return juce::TooltipWindow::getTipFor (c);
}

// Called before an old instrument panel is destroyed: the window may still point at that panel's
// look-and-feel, so the tip is hidden and the pointer dropped first.
void OrvaneTooltipWindow::forgetLookAndFeel()
{
    hideTip();
    setLookAndFeel (nullptr);
}

//==============================================================================
MarluneOrvaneEditor::MarluneOrvaneEditor (MarluneInstrumentProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p), rail (p)
{
    // Children inherit this look-and-feel; the destructor detaches it before the lnf member is
    // destroyed.
    setLookAndFeel (&lnf);
    logo = loadLogo();

    // Added hidden; syncToState sets its visibility.
    addChildComponent (rail);
    // A choice in the rail re-syncs, so the panel follows the selection.
    rail.onSelect = [this] { syncToState(); };

    addChildComponent (emptyLabel);
    emptyLabel.setJustificationType (juce::Justification::centred);
    emptyLabel.setColour (juce::Label::textColourId, palette::dim);
    emptyLabel.setFont (juce::FontOptions (14.0f, juce::Font::plain));
    emptyLabel.setText ("Select an instrument from the library.", juce::dontSendNotification);

    addChildComponent (signOutButton);
    signOutButton.setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    signOutButton.setColour (juce::ComboBox::outlineColourId, palette::hair);
    signOutButton.setColour (juce::TextButton::textColourOffId, palette::dim);
    signOutButton.onClick = [this] { signOut(); };

    addChildComponent (signInButton);
    signInButton.setColour (juce::TextButton::buttonColourId, palette::honey);
    signInButton.setColour (juce::ComboBox::outlineColourId, palette::honey);
    signInButton.setColour (juce::TextButton::textColourOffId, palette::bgBot);
    signInButton.onClick = [this] { processor.signIn(); };

    rail.setComponentID ("rail");
    emptyLabel.setComponentID ("emptyLabel");
    signOutButton.setComponentID ("signOutButton");
    signInButton.setComponentID ("signInButton");

    // syncToState runs last, so the first layout and visibility pass sees every child already set
    // up.
    setSize (editorWidth, editorHeight);
    startTimer (pollPeriodMs);
    syncToState();
}

MarluneOrvaneEditor::~MarluneOrvaneEditor()
{
    // Stops polling and detaches the look-and-feel before the members, lnf among them, are torn
    // down.
    stopTimer();
    setLookAndFeel (nullptr);
}

void MarluneOrvaneEditor::signOut()
{
    processor.signOut();
    syncToState();
}

void MarluneOrvaneEditor::syncToState()
{
    const auto signedIn = processor.isSignedIn();
    // These recorded values are what timerCallback compares against to decide whether a re-sync is
    // needed.
    lastSignedIn = signedIn;
    lastLibraryVersion = processor.libraryVersion.load();

    signInButton.setVisible (! signedIn);
    signOutButton.setVisible (signedIn);
    rail.setVisible (signedIn);

    if (signedIn && ! processor.getLibrary().empty())
    {
        const auto slug = processor.getSelectedPmi();

        // A new panel is built only when none exists or the selected slug changed; otherwise the
        // existing panel and its state are kept.
        if (instrumentPanel == nullptr || panelSlug != slug)
        {
            panelSlug = slug;
            // The old panel stays alive in previous until the end of this block, which is after
            // the tooltip has let go of its look-and-feel.
            auto previous = std::exchange (instrumentPanel, std::make_unique<OrvaneInstrumentPanel> (processor));
            addAndMakeVisible (*instrumentPanel);
            resized();

            // Only a replacement needs this, since only then can the tooltip hold a look-and-feel
            // that is about to be destroyed.
            if (previous != nullptr)
                tooltipWindow.forgetLookAndFeel();
        }

        instrumentPanel->setVisible (true);
        emptyLabel.setVisible (false);
    }
    else
    {
        if (instrumentPanel != nullptr)
            instrumentPanel->setVisible (false);

        // A signed-in user with an empty library sees the hint; a signed-out user sees neither the
        // hint nor a panel.
        emptyLabel.setVisible (signedIn);
    }

    resized();
    repaint();
}

void MarluneOrvaneEditor::timerCallback()
{
    // Two cheap comparisons each tick; the full rebuild runs only when one of them differs.
    if (processor.isSignedIn() != lastSignedIn || processor.libraryVersion.load() != lastLibraryVersion)
        syncToState();

    // Only a shown panel is ticked.
    if (instrumentPanel != nullptr && instrumentPanel->isVisible())
        instrumentPanel->tick();
}

void MarluneOrvaneEditor::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    // Pinned 100 px from the right edge: at 760 wide, x = 660.
    signOutButton.setBounds (w - 100, 17, 84, 28);

    if (processor.isSignedIn())
    {
        // The rail is at most 214 px wide. In a narrower editor it takes the full width, and jmax
        // keeps the content area at zero width instead of negative.
        const auto r = juce::jmin (w, maxRailWidth);
        rail.setBounds (0, headerHeight, r, h - headerHeight);

        // At 760 by 544 this gives r = 214 and an area of (230, 78, 514, 450).
        const juce::Rectangle<int> area (r + 16, 78, juce::jmax (0, w - r - 32), juce::jmax (0, h - 94));
        if (instrumentPanel != nullptr)
            instrumentPanel->setBounds (area);
        emptyLabel.setBounds (area);
    }
    else
    {
        // At 760 by 544 this is (235, 385, 290, 44), inside the lower part of the card, which
        // spans y 147 to 459.
        signInButton.setBounds (w / 2 - 145, (h - headerHeight) / 2 + 144, 290, 44);
    }
}

void MarluneOrvaneEditor::paint (juce::Graphics& g)
{
    paintHeader (g);

    // The buttons are child components drawn on top of this, so only the card's body is painted
    // here.
    if (! processor.isSignedIn())
        paintSignInCard (g);
}

void MarluneOrvaneEditor::paintHeader (juce::Graphics& g) const
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setGradientFill (juce::ColourGradient (palette::bgTop, w * 0.5f, 0.0f, palette::bgBot, w * 0.5f, h, false));
    g.fillAll();

    // A radial darkening from 42% of the height out to the bottom edge, laid over the vertical
    // gradient.
    g.setGradientFill (juce::ColourGradient (juce::Colours::transparentBlack, w * 0.5f, h * 0.42f,
                                             juce::Colours::black.withAlpha ((juce::uint8) 0x47), w * 0.5f, h, true));
    g.fillAll();

    g.setColour (palette::railBg.withAlpha ((juce::uint8) 0x99));
    g.fillRect (0.0f, 0.0f, w, (float) headerHeight);

    // The hairline is drawn only when the editor has some width.
    if (getWidth() > 0)
    {
        g.setColour (palette::hair);
        g.fillRect (0, headerHeight - 1, getWidth(), 1);
    }

    // A 10 px honey glow that fades out just below the header.
    g.setGradientFill (juce::ColourGradient (palette::honey.withAlpha ((juce::uint8) 0x33), 0.0f, (float) headerHeight,
                                             juce::Colours::transparentBlack, 0.0f, (float) headerHeight + 10.0f, false));
    g.fillRect (0.0f, (float) headerHeight, w, 10.0f);

    drawLogoInto (g, logo, { 14.0f, 12.0f, 38.0f, 38.0f });

    g.setColour (palette::cream);
    g.setFont (juce::FontOptions (20.0f, juce::Font::bold).withKerningFactor (0.2f));
    g.drawText ("MARLUNE", juce::Rectangle<int> (58, 14, 240, 22), juce::Justification::centredLeft, true);

    g.setColour (palette::honey.withAlpha ((juce::uint8) 0xE6));
    g.setFont (juce::FontOptions (9.5f, juce::Font::bold).withKerningFactor (0.3f));
    g.drawText ("PMI ORVANE", juce::Rectangle<int> (59, 37, 240, 12), juce::Justification::centredLeft, true);
}

void MarluneOrvaneEditor::paintSignInCard (juce::Graphics& g) const
{
    const auto origin = cardOrigin (getWidth(), getHeight());
    const auto cx = (float) origin.x;
    const auto cy = (float) origin.y;

    juce::Path card;
    card.addRoundedRectangle (cx, cy, (float) cardWidth, (float) cardHeight, cardCorner);

    // The shadow is drawn before the fill, so the card covers its inner part and only the outer
    // spread shows.
    juce::DropShadow (juce::Colours::black.withAlpha ((juce::uint8) 0x66), 34, {}).drawForPath (g, card);

    g.setGradientFill (juce::ColourGradient (palette::panel.brighter (0.05f), cx, cy,
                                             palette::panel.darker (0.18f), cx, cy + (float) cardHeight, false));
    g.fillPath (card);

    g.setColour (palette::honey.withAlpha ((juce::uint8) 0x38));
    // Inset by half a pixel so the 1 px line falls on pixel centres.
    g.drawRoundedRectangle (cx + 0.5f, cy + 0.5f, (float) cardWidth - 1.0f, (float) cardHeight - 1.0f, cardCorner, 1.0f);

    // The logo is centred: (430 - 54) / 2 = 188.
    drawLogoInto (g, logo, juce::Rectangle<int> (origin.x + 188, origin.y + 38, 54, 54).toFloat());

    g.setColour (palette::cream);
    g.setFont (juce::FontOptions (21.0f, juce::Font::bold));
    g.drawText ("Sign in to load your instruments", juce::Rectangle<int> (origin.x, origin.y + 112, cardWidth, 28),
                juce::Justification::centredTop, true);

    g.setColour (palette::dim);
    g.setFont (juce::FontOptions (13.0f, juce::Font::plain));
    g.drawFittedText ("Your library and rendering live in the Marlune cloud.\nSign in with Google to begin.",
                      juce::Rectangle<int> (origin.x + 30, origin.y + 148, 370, 42),
                      juce::Justification::centredTop, 2, 0.0f);
}
