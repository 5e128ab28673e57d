/*
 * Restyles JUCE controls for the Orvane editor by overriding LookAndFeel_V4 drawing: pill buttons,
 * switch-style toggles, arc knobs, slider value boxes, word-wrapped tooltips and flat popup menus
 * in palette colours. Tooltip sizing and drawing both go through orvaneTipLayout, so the measured
 * box and the drawn text wrap the same way. Buttons take their outline from
 * ComboBox::outlineColourId, which the panel sets per button. Menu item sizing and drawing share
 * one font and the same inset constants.
 */
#include "OrvaneLNF.h"

namespace
{
    constexpr float tipWrapWidth = 230.0f;
    constexpr int tipMarginX = 11;
    constexpr int tipMarginY = 8;

    constexpr float menuFontHeight = 13.0f;
    constexpr int menuItemHeight = 26;
    constexpr int menuSeparatorHeight = 9;
    constexpr int menuTextInset = 14;
    constexpr int menuBorder = 4;

    // Sizes below zero become zero, e.g. a 2-pixel-wide button would otherwise give -1 after its
    // 3-pixel inset.
    juce::Rectangle<float> inset (float x, float y, float width, float height)
    {
        return { x, y, juce::jmax (0.0f, width), juce::jmax (0.0f, height) };
    }

    /** Tooltip text block: 12-point cream text wrapped by word at maxWidth. */
    juce::TextLayout orvaneTipLayout (const juce::String& text, float maxWidth)
    {
        // Zero line spacing and word wrap; measuring and drawing both use these settings.
        juce::AttributedString s;
        s.setJustification (juce::Justification::centredLeft);
        s.setLineSpacing (0.0f);
        s.setWordWrap (juce::AttributedString::byWord);
        s.append (text, juce::FontOptions (12.0f, juce::Font::plain), palette::cream);

        juce::TextLayout layout;
        layout.createLayout (s, maxWidth);
        return layout;
    }
}

void OrvaneLNF::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                      bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Inset 1.5 pixels so the 1.3-pixel outline is not clipped; a corner of half the height turns
    // the box into a pill.
    const auto r = inset (1.5f, 1.5f, (float) button.getWidth() - 3.0f, (float) button.getHeight() - 3.0f);
    const auto corner = r.getHeight() * 0.5f;

    // When both flags are set the fill is brightened and then darkened; a fully transparent fill
    // is skipped so only the outline shows.
    auto fill = backgroundColour;
    if (shouldDrawButtonAsHighlighted)
        fill = fill.brighter (0.08f);
    if (shouldDrawButtonAsDown)
        fill = fill.darker (0.15f);

    if (fill.getAlpha() != 0)
    {
        g.setColour (fill);
        g.fillRoundedRectangle (r, corner);
    }

    // Outlined even when transparent, so a bare button still reads as a pill.
    g.setColour (button.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (r, corner, 1.3f);
}

juce::Font OrvaneLNF::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // Button height capped at 23, less 8: a 52-high arm button and a 26-high reset button both get
    // 15, a 20-high button gets 12.
    const auto height = (float) (juce::jmin (buttonHeight, 23) - 8);
    return juce::FontOptions (height, juce::Font::bold).withKerningFactor (0.08f);
}

void OrvaneLNF::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                  bool shouldDrawButtonAsHighlighted, bool /*down changes nothing*/)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    const auto on = button.getToggleState();

    // A 40 by 21 track at the right edge, vertically centred; the label area stops 50 pixels short
    // of the right edge, leaving 10 pixels before the track.
    const juce::Rectangle<float> track (w - 40.0f, h * 0.5f - 10.5f, 40.0f, 21.0f);
    constexpr float trackCorner = 10.5f;

    g.setColour (on ? palette::honey : palette::hair);
    g.fillRoundedRectangle (track, trackCorner);

    if (shouldDrawButtonAsHighlighted)
    {
        g.setColour (palette::cream.withAlpha ((juce::uint8) 0x1A));
        g.fillRoundedRectangle (track, trackCorner);
    }

    // The 16-pixel thumb sits 2.5 pixels in when off and 21.5 when on, leaving 2.5 pixels at the
    // far end of the 40-wide track.
    const auto thumbX = track.getX() + (on ? 21.5f : 2.5f);
    g.setColour (palette::cream);
    g.fillEllipse (thumbX, track.getY() + 2.5f, 16.0f, 16.0f);

    g.setColour (on ? palette::cream : palette::dim);
    g.setFont (juce::FontOptions (13.0f, juce::Font::plain));
    g.drawText (button.getButtonText(), juce::Rectangle<int> (0, 0, juce::jmax (0, button.getWidth() - 50), button.getHeight()),
                juce::Justification::centredLeft, true);
}

void OrvaneLNF::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                  float rotaryStartAngle, float rotaryEndAngle, juce::Slider&)
{
    const auto area = inset ((float) x + 5.0f, (float) y + 5.0f, (float) width - 10.0f, (float) height - 10.0f);
    const auto cx = area.getCentreX();
    const auto cy = area.getCentreY();
    // The dial fills the smaller side after a 5-pixel margin; arcs and pointer scale with its
    // radius.
    const auto radius = 0.5f * juce::jmin (area.getWidth(), area.getHeight());

    g.setColour (palette::panel.darker (0.25f));
    g.fillEllipse (cx - radius, cy - radius, 2.0f * radius, 2.0f * radius);

    g.setGradientFill (juce::ColourGradient (palette::panel.brighter (0.1f), cx, cy - radius,
                                             palette::panel.darker (0.35f), cx, cy + radius, false));
    g.fillEllipse (cx - 0.78f * radius, cy - 0.78f * radius, 1.56f * radius, 1.56f * radius);

    const auto thickness = 0.16f * radius;
    // The arc's centre line sits 0.6 thicknesses inside the rim, so its outer edge, half a
    // thickness out, stays inside the dial.
    const auto arcRadius = radius - 0.6f * thickness;
    const juce::PathStrokeType arcStroke (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    const auto strokeArc = [&] (float fromAngle, float toAngle, juce::Colour colour)
    {
        juce::Path arc;
        arc.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, fromAngle, toAngle, true);
        g.setColour (colour);
        g.strokePath (arc, arcStroke);
    };

    // sliderPos runs 0 to 1; with the panel's angles, 0.5 gives 2 pi, straight up.
    const auto valueAngle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
    strokeArc (rotaryStartAngle, rotaryEndAngle, palette::hair);
    strokeArc (rotaryStartAngle, valueAngle, palette::honey);

    // Slider angles count clockwise from twelve o'clock; the trigonometry counts from three.
    const auto theta = valueAngle - juce::MathConstants<float>::halfPi;
    // At 2 pi, theta is 1.5 pi, with cos 0 and sin -1, so the pointer runs straight up from 0.35
    // of its length to its tip.
    const auto length = radius - 1.7f * thickness;
    g.setColour (palette::honeyHi);
    g.drawLine (cx + 0.35f * length * std::cos (theta), cy + 0.35f * length * std::sin (theta),
                cx + length * std::cos (theta), cy + length * std::sin (theta), 0.7f * thickness);
}

juce::Label* OrvaneLNF::createSliderTextBox (juce::Slider& slider)
{
    // Starts from the base class's text box and restyles it: cream bold text, no outline or
    // background.
    auto* label = juce::LookAndFeel_V4::createSliderTextBox (slider);
    label->setColour (juce::Label::textColourId, palette::cream);
    label->setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
    label->setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label->setFont (juce::FontOptions (13.0f, juce::Font::bold));
    return label;
}

juce::Rectangle<int> OrvaneLNF::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                                  juce::Rectangle<int> parentArea)
{
    // Measured with the same layout drawTooltip uses, plus 11 pixels each side and 8 above and
    // below.
    const auto layout = orvaneTipLayout (tipText, tipWrapWidth);
    const auto tw = (int) layout.getWidth() + 2 * tipMarginX;
    const auto th = (int) layout.getHeight() + 2 * tipMarginY;

    const auto centre = parentArea.getCentre();

    // Open away from the centre, so the tip stays clear of the pointer and of the edges.
    const auto x = screenPos.x > centre.x ? screenPos.x - tw - 12 : screenPos.x + 14;
    // E.g. with the pointer right of and below the centre, the box ends 12 pixels left of it and 8
    // above it; constrainedWithin then shifts it back inside the parent area if it overflows.
    const auto y = screenPos.y > centre.y ? screenPos.y - th - 8 : screenPos.y + 8;

    return juce::Rectangle<int> (x, y, tw, th).constrainedWithin (parentArea);
}

void OrvaneLNF::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    const auto w = (float) width;
    const auto h = (float) height;

    // Three layers: a dark outer fill, a panel fill inset one pixel, and a faint honey outline.
    g.setColour (palette::bgBot);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 7.0f);

    g.setColour (palette::panel.brighter (0.06f));
    g.fillRoundedRectangle (inset (1.0f, 1.0f, w - 2.0f, h - 2.0f), 6.5f);

    g.setColour (palette::honey.withAlpha ((juce::uint8) 0x73));
    g.drawRoundedRectangle (inset (0.8f, 0.8f, w - 1.6f, h - 1.6f), 7.0f, 1.0f);

    // Wrapped at two pixels more than the text box, as the bounds were measured
    // at 230 and the box is the measured width: the lines come out the same.
    orvaneTipLayout (text, w - 20.0f)
        .draw (g, inset ((float) tipMarginX, (float) tipMarginY, w - 2.0f * tipMarginX, h - 2.0f * tipMarginY));
}

//==============================================================================
void OrvaneLNF::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // Square corners: the menu window is opaque, so nothing shows through corners it leaves unpainted.
    g.fillAll (palette::bgBot);
    g.setColour (palette::panel.brighter (0.06f));
    // Clamped so a menu under 2 pixels wide or high asks for no negative fill.
    g.fillRect (1, 1, juce::jmax (0, width - 2), juce::jmax (0, height - 2));
    g.setColour (palette::honey.withAlpha ((juce::uint8) 0x73));
    g.drawRect (0, 0, width, height, 1);
}

void OrvaneLNF::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                   bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                   const juce::String& shortcutKeyText, const juce::Drawable* /*icon*/,
                                   const juce::Colour* textColour)
{
    if (isSeparator)
    {
        g.setColour (palette::hair);
        // A one-pixel line centred vertically, inset 14 pixels at each end.
        g.fillRect (area.reduced (menuTextInset, 0).withSizeKeepingCentre (juce::jmax (0, area.getWidth() - 2 * menuTextInset), 1));
        return;
    }

    const bool lit = isHighlighted && isActive;
    if (lit)
    {
        g.setColour (palette::honey.withAlpha ((juce::uint8) 0x33));
        g.fillRoundedRectangle (area.toFloat().reduced (2.0f, 1.0f), 4.0f);
    }

    // A caller's colour gives way to the highlight colour; an inactive item is never lit, so it
    // always gets the dimmed colour.
    auto colour = textColour != nullptr ? *textColour : palette::cream;
    if (lit)
        colour = palette::honeyHi;
    if (! isActive)
        colour = palette::dim.withAlpha ((juce::uint8) 0xB2);

    auto textArea = area.reduced (menuTextInset, 0);

    if (isTicked)
    {
        g.setColour (palette::honey);
        // The tick mark is a 5-pixel dot centred in the 14-pixel left inset.
        g.fillEllipse (juce::Rectangle<float> (5.0f, 5.0f).withCentre ({ (float) area.getX() + 0.5f * menuTextInset,
                                                                           (float) area.getCentreY() }));
    }

    if (hasSubMenu)
    {
        const auto x = (float) textArea.getRight() - 2.0f;
        const auto y = (float) area.getCentreY();
        juce::Path arrow;
        arrow.addTriangle (x - 4.0f, y - 4.0f, x - 4.0f, y + 4.0f, x, y);
        g.setColour (colour);
        g.fillPath (arrow);
        // The text area loses 10 pixels so the label does not run under the arrow.
        textArea.removeFromRight (10);
    }

    g.setFont (getPopupMenuFont());
    if (shortcutKeyText.isNotEmpty())
    {
        g.setColour (palette::dim);
        g.drawText (shortcutKeyText, textArea, juce::Justification::centredRight, true);
    }

    g.setColour (colour);
    g.drawText (text, textArea, juce::Justification::centredLeft, true);
}

// Draws nothing, so resizable windows get no frame.
void OrvaneLNF::drawResizableFrame (juce::Graphics&, int, int, const juce::BorderSize<int>&) {}

juce::Font OrvaneLNF::getPopupMenuFont()
{
    return juce::FontOptions (menuFontHeight, juce::Font::plain);
}

int OrvaneLNF::getPopupMenuBorderSize()
{
    return menuBorder;
}

void OrvaneLNF::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int /*standardMenuItemHeight*/,
                                           int& idealWidth, int& idealHeight)
{
    if (isSeparator)
    {
        // Separators ask for 50 by 9; text items for the text width plus both 14-pixel insets and
        // 12 more, e.g. 100 pixels of text gives 140, always 26 high whatever the standard height.
        idealWidth = 50;
        idealHeight = menuSeparatorHeight;
        return;
    }

    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (getPopupMenuFont(), text, 0.0f, 0.0f);
    idealWidth = (int) std::ceil (glyphs.getBoundingBox (0, -1, true).getWidth()) + 2 * menuTextInset + 12;
    idealHeight = menuItemHeight;
}
