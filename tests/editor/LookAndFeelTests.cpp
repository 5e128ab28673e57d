/*
 * Checks what OrvaneLNF draws and measures, either by rendering one of its methods into a small
 * image over a known backdrop and sampling chosen pixels, or by comparing the fonts, colours and
 * rectangles it returns. Most tests walk a table of cases under SCOPED_TRACE, so a failing sample
 * names its case. Pixel checks use NearColour with a tolerance. The tolerance is loose on strokes
 * and text, where antialiasing blends colours, and tight on flat fills. Tooltip and popup-menu
 * tests share one body colour, panel.brighter (0.06f), so those drawings can be compared with each
 * other.
 */
#include "EditorTestSupport.h"

using namespace marlune::editortest;
using ::testing::Not;

namespace
{
    // Each image starts as this colour, so a transparent fill or a corner the button leaves
    // unpainted reads back as exactly this colour.
    const auto backdrop = juce::Colour (0xFF00C0C0);
    // Set on the button under ComboBox::outlineColourId, so drawButtonBackground must read the
    // pill's edge colour from the button it is given.
    const auto outline = juce::Colour (0xFFFF0000);

    // One row of the button table: the fill passed as the background colour, the two mouse flags,
    // and the colour expected at the button's centre.
    struct ButtonCase
    {
        const char* name;
        juce::Colour fill;
        bool highlighted, down;
        juce::Colour expectedCentre;
    };
}

// The expected centres encode the rule: highlight brightens by 0.08, press darkens by 0.15, and
// both together brighten first, then darken. A transparent fill stays transparent in every state,
// so the backdrop shows through.
TEST (OrvaneLNF, TextButtonsArePillsWhoseFillFollowsTheMouseAndWhoseOutlineAlwaysShows)
{
    const auto honey = palette::honey;
    const ButtonCase cases[] = {
        { "transparent", juce::Colours::transparentBlack, false, false, backdrop },
        { "transparent highlighted", juce::Colours::transparentBlack, true, false, backdrop },
        { "transparent pressed", juce::Colours::transparentBlack, true, true, backdrop },
        { "opaque", honey, false, false, honey },
        { "opaque highlighted", honey, true, false, honey.brighter (0.08f) },
        { "opaque pressed", honey, false, true, honey.darker (0.15f) },
        { "opaque highlighted and pressed", honey, true, true, honey.brighter (0.08f).darker (0.15f) },
    };

    OrvaneLNF lnf;
    juce::TextButton button ("b");
    button.setSize (100, 30);
    button.setColour (juce::ComboBox::outlineColourId, outline);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto image = drawn (100, 30, backdrop, [&] (juce::Graphics& g)
                                  { lnf.drawButtonBackground (g, button, c.fill, c.highlighted, c.down); });

        // (50, 15) is the middle of the 100x30 button, away from any edge.
        EXPECT_THAT (image.getPixelAt (50, 15), NearColour (c.expectedCentre, 1));
        // Row 1 lies on the stroked top edge, so the wide tolerance covers antialiasing of the
        // outline.
        EXPECT_THAT (image.getPixelAt (50, 1), NearColour (outline, 40)) << "top edge of the pill";
        // The corner pixel lies outside the pill's rounded end, so nothing but the backdrop may
        // show there.
        EXPECT_THAT (image.getPixelAt (1, 1), NearColour (backdrop, 10)) << "a pill has no square corners";
    }
}

TEST (OrvaneLNF, TextButtonFontIsBoldAndCappedAtFifteenPoints)
{
    // Pairs of button height and expected font height. 20 gives 12 and 22 gives 14, which fits
    // height minus 8. From 23 up the result stays at 15, the cap.
    const std::pair<int, float> cases[] = { { 20, 12.0f }, { 22, 14.0f }, { 23, 15.0f }, { 26, 15.0f }, { 44, 15.0f } };

    OrvaneLNF lnf;
    juce::TextButton button;
    for (const auto& [height, points] : cases)
    {
        const auto font = lnf.getTextButtonFont (button, height);
        EXPECT_FLOAT_EQ (font.getHeight(), points) << "button height " << height;
        EXPECT_TRUE (font.isBold());
    }
}

TEST (OrvaneLNF, ToggleIsASwitchWithItsThumbAtTheOnSide)
{
    // Worked from the note below: the on thumb starts at 160 + 21.5 = 181.5 and is centred at 189,
    // a radius of 7.5. The off thumb is centred at 162.5 + 7.5 = 170. Each bareTrackX lies inside
    // the track on the side the thumb is not.
    struct Case { bool on; juce::Colour track, text; int thumbCentreX, bareTrackX; };
    // The track spans x 160..200 of a 200-pixel toggle; the thumb sits 2.5 or 21.5 in.
    const Case cases[] = { { true, palette::honey, palette::cream, 189, 166 },
                           { false, palette::hair, palette::dim, 170, 193 } };

    OrvaneLNF lnf;
    juce::ToggleButton toggle ("Muted");
    toggle.setSize (200, 26);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.on ? "on" : "off");
        toggle.setToggleState (c.on, juce::dontSendNotification);
        // Neither highlighted nor down, so only the toggle state changes between the two cases.
        const auto image = drawn (200, 26, palette::bgBot, [&] (juce::Graphics& g) { lnf.drawToggleButton (g, toggle, false, false); });

        // The thumb is cream in both states; row 13 is the vertical middle of the 26-pixel toggle.
        EXPECT_THAT (image.getPixelAt (c.thumbCentreX, 13), NearColour (palette::cream, 2)) << "thumb";
        EXPECT_THAT (image.getPixelAt (c.bareTrackX, 13), NearColour (c.track, 2)) << "track";
        // The label is looked for left of x 150, clear of the switch. The pixel that differs most
        // from bgBot there is taken as the text colour: cream when on, dim when off.
        EXPECT_THAT (mostDistinctPixel (image, { 0, 0, 150, 26 }, palette::bgBot), NearColour (c.text, 12)) << "label text";
    }
}

TEST (OrvaneLNF, KnobPointerAndArcReachTheStartAndEndAngles)
{
    // JUCE measures rotary angles clockwise from 12 o'clock. 1.25 pi is lower left, and 2.75 pi
    // (that is, 0.75 pi) is lower right, a 270-degree sweep through the top.
    constexpr float start = 1.25f * juce::MathConstants<float>::pi;
    constexpr float end = 2.75f * juce::MathConstants<float>::pi;
    // A 90-pixel knob: centre (45, 45), radius 40; the pointer runs 10 to 29 pixels out.
    const auto alongPointer = [] (float angle)
    {
        // Subtracting half pi turns the from-the-top angle into the from-the-x-axis angle that cos
        // and sin expect. With y pointing down, sin grows downward. For the start angle, theta =
        // 0.75 pi, giving (45 - 14.1, 45 + 14.1), which rounds to (31, 59).
        const auto theta = angle - juce::MathConstants<float>::halfPi;
        return juce::Point<float> (45.0f + 20.0f * std::cos (theta), 45.0f + 20.0f * std::sin (theta)).roundToInt();
    };
    // The top of the track is 36 pixels above the centre. It sits at angle 2 pi, midway between
    // start and end, so it is unfilled at proportion 0 and filled at proportion 1.
    const juce::Point<int> topOfTrack (45, 9);

    struct Case { float proportion; float pointerAngle, otherEndAngle; juce::Colour topOfTrack; };
    // At proportion 0 the pointer sits at the start angle, and at proportion 1 at the end angle.
    // The other angle is where the pointer must not appear.
    const Case cases[] = { { 0.0f, start, end, palette::hair }, { 1.0f, end, start, palette::honey } };

    OrvaneLNF lnf;
    juce::Slider slider;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.proportion);
        const auto image = drawn (90, 90, palette::bgBot, [&] (juce::Graphics& g)
                                  { lnf.drawRotarySlider (g, 0, 0, 90, 90, c.proportion, start, end, slider); });

        const auto pointer = alongPointer (c.pointerAngle);
        const auto otherEnd = alongPointer (c.otherEndAngle);
        EXPECT_THAT (image.getPixelAt (pointer.x, pointer.y), NearColour (palette::honeyHi, 8));
        // Checks only that the far end does not look like the pointer colour, since the arc or
        // track may be drawn there.
        EXPECT_THAT (image.getPixelAt (otherEnd.x, otherEnd.y), Not (NearColour (palette::honeyHi, 40)));
        EXPECT_THAT (image.getPixelAt (topOfTrack.x, topOfTrack.y), NearColour (c.topOfTrack, 8));
    }
}

TEST (OrvaneLNF, SliderValueBoxIsBareCreamText)
{
    OrvaneLNF lnf;
    juce::Slider slider;
    // createSliderTextBox hands back a new Label; the unique_ptr deletes it at the end of the
    // test.
    std::unique_ptr<juce::Label> box (lnf.createSliderTextBox (slider));

    EXPECT_EQ (box->findColour (juce::Label::textColourId), palette::cream);
    // Zero alpha on both the outline and the background leaves the box showing only its text.
    EXPECT_EQ (box->findColour (juce::Label::outlineColourId).getAlpha(), 0);
    EXPECT_EQ (box->findColour (juce::Label::backgroundColourId).getAlpha(), 0);
    EXPECT_FLOAT_EQ (box->getFont().getHeight(), 13.0f);
    EXPECT_TRUE (box->getFont().isBold());
}

TEST (OrvaneLNF, TooltipOpensAwayFromTheCentreOfTheParentArea)
{
    struct Case { const char* where; juce::Point<int> mouse; bool opensLeft, opensUp; };
    // The parent's centre is (380, 272), so each mouse position falls in a different quadrant.
    const juce::Rectangle<int> parent (0, 0, 760, 544);
    const Case cases[] = { { "upper left", { 100, 100 }, false, false },
                           { "upper right", { 600, 100 }, true, false },
                           { "lower left", { 100, 400 }, false, true },
                           { "lower right", { 600, 400 }, true, true } };

    OrvaneLNF lnf;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.where);
        const auto tip = lnf.getTooltipBounds ("Bend range: how many semitones the pitch-bend wheel covers.", c.mouse, parent);

        // Opening right puts the tip's left edge 14 pixels right of the mouse; opening left puts
        // its right edge 12 pixels left of it. For upper right: x = 600 - width - 12.
        EXPECT_EQ (tip.getX(), c.opensLeft ? c.mouse.x - tip.getWidth() - 12 : c.mouse.x + 14);
        EXPECT_EQ (tip.getY(), c.opensUp ? c.mouse.y - tip.getHeight() - 8 : c.mouse.y + 8);
    }
}

TEST (OrvaneLNF, TooltipNeverLeavesTheParentArea)
{
    struct Case { juce::Rectangle<int> parent; juce::Point<int> mouse; };
    // Covers both far corners, the bottom edge, an offset parent whose far corner is (500, 300),
    // and a 120x40 parent smaller than the long tip would need.
    const Case cases[] = { { { 0, 0, 760, 544 }, { 1, 1 } },       { { 0, 0, 760, 544 }, { 759, 543 } },
                           { { 0, 0, 760, 544 }, { 380, 540 } },   { { 200, 100, 300, 200 }, { 210, 290 } },
                           { { 0, 0, 120, 40 }, { 60, 20 } } };
    const juce::String longTip ("Vibrato amount (amplitude). Mapped to your mod wheel (CC1): the wheel sweeps it from off to deep in real time.");

    OrvaneLNF lnf;
    for (const auto& c : cases)
    {
        const auto tip = lnf.getTooltipBounds (longTip, c.mouse, c.parent);
        // contains (Rectangle) demands the whole tip lie inside, not just its origin.
        EXPECT_TRUE (c.parent.contains (tip)) << tip.toString() << " in " << c.parent.toString();
    }
}

TEST (OrvaneLNF, LongTooltipsWrapAt230PixelsWithAMargin)
{
    OrvaneLNF lnf;
    // A 2000-pixel parent with the mouse near its corner keeps clamping from changing either size.
    const auto longTip = lnf.getTooltipBounds ("Velocity sensitivity: how strongly playing dynamics map to loudness. Below 1 lifts soft notes; 0 plays every note at full strength.",
                                               { 10, 10 }, { 0, 0, 2000, 2000 });
    const auto shortTip = lnf.getTooltipBounds ("Muted", { 10, 10 }, { 0, 0, 2000, 2000 });

    // 22 and 16 are the horizontal and vertical margins, the same 11 and 8 per side that reduced
    // (11, 8) strips in the drawing test.
    EXPECT_LE (longTip.getWidth(), 230 + 22);
    // With margins removed, the long text is at least three times the height of one line.
    EXPECT_GE (longTip.getHeight() - 16, 3 * (shortTip.getHeight() - 16)) << "several lines";
    EXPECT_LT (shortTip.getWidth(), 100);
    // Wider than the margins alone, so even a one-word tip gets room for its text.
    EXPECT_GT (shortTip.getWidth(), 22);
}

TEST (OrvaneLNF, TooltipIsARoundedPanelWithCreamText)
{
    OrvaneLNF lnf;
    const juce::String text ("Bend range");
    const auto size = lnf.getTooltipBounds (text, { 10, 10 }, { 0, 0, 800, 600 });
    // A transparent start lets the rounded corner show up as low alpha.
    const auto image = drawn (size.getWidth(), size.getHeight(), juce::Colours::transparentBlack,
                              [&] (juce::Graphics& g) { lnf.drawTooltip (g, text, size.getWidth(), size.getHeight()); });

    EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 0x80) << "rounded corner";
    // Just inside the lower-left corner, clear of the text, so the body fill shows there.
    EXPECT_THAT (image.getPixelAt (4, size.getHeight() - 5), NearColour (palette::panel.brighter (0.06f), 2));
    EXPECT_THAT (mostDistinctPixel (image, size.withZeroOrigin().reduced (11, 8), palette::panel.brighter (0.06f)),
                 NearColour (palette::cream, 12));
}

TEST (OrvaneLNF, PopupMenuEntriesAreCreamOnTheBodyAndHoneyWhenHighlighted)
{
    // Menu entries are drawn on the tooltip's body colour.
    const auto body = palette::panel.brighter (0.06f);
    struct EntryCase
    {
        const char* name;
        bool separator, active, highlighted;
        juce::Colour fill, text;
    };
    // A highlight overlays honey at alpha 0x33 on the body. A disabled entry keeps the plain body
    // even when highlighted, and its text is dim at alpha 0xB2 over the body.
    const EntryCase cases[] = {
        { "entry", false, true, false, body, palette::cream },
        { "highlighted entry", false, true, true, body.overlaidWith (palette::honey.withAlpha ((juce::uint8) 0x33)), palette::honeyHi },
        { "disabled entry, even under the mouse", false, false, true, body, body.overlaidWith (palette::dim.withAlpha ((juce::uint8) 0xB2)) },
    };

    OrvaneLNF lnf;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto image = drawn (180, 26, body, [&] (juce::Graphics& g)
        {
            // In JUCE's order: area, separator, active, highlighted, then ticked and sub-menu both
            // false, the text, no shortcut, no icon, and no text colour override.
            lnf.drawPopupMenuItem (g, { 0, 0, 180, 26 }, c.separator, c.active, c.highlighted, false, false,
                                   "Save a copy as...", {}, nullptr, nullptr);
        });
        // x 170 is right of the text, so only the fill shows there.
        EXPECT_THAT (image.getPixelAt (170, 13), NearColour (c.fill, 2));
        EXPECT_THAT (mostDistinctPixel (image, { 10, 4, 150, 18 }, c.fill), NearColour (c.text, 24));
    }

    const auto separator = drawn (180, 9, body, [&] (juce::Graphics& g)
    {
        lnf.drawPopupMenuItem (g, { 0, 0, 180, 9 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
    });
    // A 9-pixel separator draws its hairline on the middle row 4 and leaves row 1 as body.
    EXPECT_THAT (separator.getPixelAt (90, 4), NearColour (palette::hair, 1));
    EXPECT_THAT (separator.getPixelAt (90, 1), NearColour (body, 1));
}

TEST (OrvaneLNF, PopupMenuIsATooltipLikeBodyWithRoomForItsEntries)
{
    OrvaneLNF lnf;
    // Magenta shows any pixel the background leaves unpainted.
    const auto image = drawn (160, 90, juce::Colours::magenta, [&] (juce::Graphics& g) { lnf.drawPopupMenuBackground (g, 160, 90); });
    EXPECT_THAT (image.getPixelAt (80, 45), NearColour (palette::panel.brighter (0.06f), 1));
    // The top row is the border: honey at alpha 0x73 over bgBot.
    EXPECT_THAT (image.getPixelAt (80, 0), NearColour (palette::bgBot.overlaidWith (palette::honey.withAlpha ((juce::uint8) 0x73)), 2));
    EXPECT_THAT (image.getPixelAt (0, 0), Not (NearColour (juce::Colours::magenta, 40))) << "square corners leave nothing unpainted";

    int width = 0, height = 0;
    // An entry is 26 pixels tall, matching the item height drawn above; a separator is 9.
    lnf.getIdealPopupMenuItemSize ("Show in file manager", false, 0, width, height);
    EXPECT_EQ (height, 26);
    EXPECT_GT (width, 120);
    lnf.getIdealPopupMenuItemSize ({}, true, 0, width, height);
    EXPECT_EQ (height, 9);
    EXPECT_FLOAT_EQ (lnf.getPopupMenuFont().getHeight(), 13.0f);
}
