/*
 * Checks the plug-in editor against a processor whose account and library the fixture sets by
 * hand: which children each face shows, where they sit, and how clicks and timerCallback polls
 * bring the face up to date. Each test seeds the processor, opens an editor through openEditor,
 * then clicks a child found by its component ID or changes the processor and calls timerCallback
 * once, which the tests expect to be enough. The last test opens, polls and closes editors
 * repeatedly while another thread writes to the processor.
 */
#include "EditorTestSupport.h"

#include <thread>

using namespace marlune::editortest;

namespace
{
    class EditorShellTest : public EditorFixture
    {
    protected:
        // Destroys the editor first, so it is gone before the base TearDown destroys the processor
        // that created it.
        void TearDown() override
        {
            editor.reset();
            EditorFixture::TearDown();
        }

        MarluneOrvaneEditor& openEditor()
        {
            // createEditor builds the new editor before reset deletes any earlier one, so for a
            // moment both exist over the same processor.
            editor.reset (dynamic_cast<MarluneOrvaneEditor*> (processor->createEditor()));
            return *editor;
        }

        // Throws through childById when no descendant has the ID, and gtest reports that as a
        // failure of the running test.
        template <typename T>
        T& child (const char* id) { return childById<T> (*editor, id); }

        // Reads only the child's own visibility flag, not whether its parents are showing.
        bool visible (const char* id) { return child<juce::Component> (id).isVisible(); }

        // False both when the editor has built no panel and when its panel is hidden.
        bool panelVisible() const { return editor->getInstrumentPanel() != nullptr && editor->getInstrumentPanel()->isVisible(); }

        /** A pixel well inside the sign-in card, left of its texts. */
        juce::Colour cardPixel() { return snapshotOf (*editor).getPixelAt (190, 250); }

        std::unique_ptr<MarluneOrvaneEditor> editor;
    };
}

TEST_F (EditorShellTest, EachFaceShowsItsChildren)
{
    // The first two flags set up the processor; the other six are what that face is expected to
    // show.
    struct Face
    {
        const char* name;
        bool token, library;
        bool signIn, signOut, rail, emptyLabel, panel, card;
    };
    const Face faces[] = {
        { "signed out", false, true, true, false, false, false, false, true },
        { "signed in, no library", true, false, false, true, true, true, false, false },
        { "signed in, library", true, true, false, true, true, false, true, false },
    };

    // The processor lives across all three faces, so each face sets both token and library, and an
    // empty value clears what the previous face left.
    for (const auto& f : faces)
    {
        SCOPED_TRACE (f.name);
        giveToken (f.token ? "access-token" : "");
        giveLibrary (f.library ? threeInstruments() : std::vector<Processor::PmiInfo> {});
        openEditor();

        EXPECT_EQ (editor->getWidth(), 760);
        EXPECT_EQ (editor->getHeight(), 544);
        EXPECT_FALSE (editor->isResizable());
        EXPECT_EQ (visible ("signInButton"), f.signIn);
        EXPECT_EQ (visible ("signOutButton"), f.signOut);
        EXPECT_EQ (visible ("rail"), f.rail);
        EXPECT_EQ (visible ("emptyLabel"), f.emptyLabel);
        EXPECT_EQ (panelVisible(), f.panel);

        // The card's fill is a vertical gradient; the card spans y 147 to 459, so row 250 lies
        // (250 - 147) / 312, about 0.33, of the way from the top colour to the bottom one.
        const auto cardTop = palette::panel.brighter (0.05f), cardBottom = palette::panel.darker (0.18f);
        const auto cardAt250 = cardTop.interpolatedWith (cardBottom, (250.0f - 147.0f) / 312.0f);
        EXPECT_EQ (colourDistance (cardPixel(), cardAt250) <= 3, f.card) << cardPixel().toDisplayString (true);
    }
}

TEST_F (EditorShellTest, ChildrenSitWhereTheFacesPutThem)
{
    openEditor();
    EXPECT_EQ (child<juce::Component> ("signInButton").getBounds(), juce::Rectangle<int> (235, 385, 290, 44));
    // The button, x 235 to 525 and y 385 to 429, must also fall inside the card's rectangle.
    EXPECT_TRUE (juce::Rectangle<int> (165, 147, 430, 312).contains (child<juce::Component> ("signInButton").getBounds()));
    EXPECT_EQ (child<juce::Component> ("signOutButton").getBounds(), juce::Rectangle<int> (660, 17, 84, 28));

    giveToken();
    giveLibrary (threeInstruments());
    // One poll moves the open editor from the signed-out face to the library face.
    editor->timerCallback();
    EXPECT_EQ (child<juce::Component> ("rail").getBounds(), juce::Rectangle<int> (0, 62, 214, 482));
    ASSERT_NE (editor->getInstrumentPanel(), nullptr);
    // Panel and hint share one slot; its right edge 744 and bottom 528 leave 16 pixels to the
    // editor's edges, and the sign-out button also ends at 744.
    EXPECT_EQ (editor->getInstrumentPanel()->getBounds(), juce::Rectangle<int> (230, 78, 514, 450));
    EXPECT_EQ (child<juce::Component> ("emptyLabel").getBounds(), juce::Rectangle<int> (230, 78, 514, 450));
}

TEST_F (EditorShellTest, EmptyLibraryShowsTheHintBesideTheLoadingRail)
{
    giveToken();
    openEditor();

    EXPECT_EQ (child<juce::Label> ("emptyLabel").getText(), "Select an instrument from the library.");
    EXPECT_EQ (child<juce::Label> ("emptyLabel").findColour (juce::Label::textColourId), palette::dim);
    const auto image = snapshotOf (*editor);
    // Compares the strongest pixel of a 30-pixel band across the hint with the plain surface just
    // above it; a gap over 40 shows text was painted, not only set.
    EXPECT_GT (colourDistance (mostDistinctPixel (image, { 230, 290, 514, 30 }, image.getPixelAt (240, 280)),
                               image.getPixelAt (240, 280)), 40) << "the hint is drawn";
}

TEST_F (EditorShellTest, LibraryArrivalShowsThePanelWithinOnePoll)
{
    giveToken();
    openEditor();
    ASSERT_FALSE (panelVisible());

    giveLibrary (threeInstruments());
    editor->timerCallback();

    EXPECT_TRUE (panelVisible());
    EXPECT_FALSE (visible ("emptyLabel"));
}

TEST_F (EditorShellTest, SignOutClearsTheAccountAndShowsTheCardAtOnce)
{
    giveToken();
    giveLibrary (threeInstruments());
    select ("cello");
    openEditor();
    auto* panel = editor->getInstrumentPanel();
    ASSERT_TRUE (panelVisible());

    click (child<juce::TextButton> ("signOutButton"));

    {
        // Read under accountLock, the lock giveToken writes under.
        const juce::ScopedLock sl (processor->accountLock);
        EXPECT_TRUE (processor->accessToken.isEmpty());
        EXPECT_TRUE (processor->refreshToken.isEmpty());
        EXPECT_TRUE (processor->accountEmail.isEmpty());
    }
    EXPECT_TRUE (processor->getLibrary().empty());
    EXPECT_EQ (processor->getSelectedPmi(), "cello");
    EXPECT_EQ (processor->getStatus(), "Signed out.");

    // Checked straight after the click, with no timerCallback in between.
    EXPECT_TRUE (visible ("signInButton")) << "no poll needed";
    EXPECT_FALSE (visible ("rail"));
    EXPECT_FALSE (panelVisible());
    EXPECT_EQ (editor->getInstrumentPanel(), panel) << "kept, only hidden";
}

TEST_F (EditorShellTest, SignInButtonDoesNothingWhileSignedIn)
{
    giveToken ("kept-token");
    openEditor();
    // A sentinel status: if the click changes the status, the check below catches it.
    processor->setStatus ("untouched");

    // Hidden while signed in, but a click that still reaches it must not start a sign-in.
    auto& signIn = child<juce::TextButton> ("signInButton");
    signIn.setVisible (true);
    click (signIn);

    EXPECT_EQ (processor->getStatus(), "untouched");
    const juce::ScopedLock sl (processor->accountLock);
    EXPECT_EQ (processor->accessToken, "kept-token");
}

TEST_F (EditorShellTest, PanelIsRebuiltOnlyWhenTheSelectionChanges)
{
    giveToken();
    giveLibrary (threeInstruments());
    select ("nylon-guitar");
    openEditor();
    auto& rail = child<OrvaneLibraryRail> ("rail");
    // Rows are 56 pixels apart from y 60, so row 0 is released at y 60, row 1 at 116 and row 2 at
    // 172; only mouseUp is sent.
    const auto releaseOnRow = [&] (int row) { rail.mouseUp (mouseEventAt (rail, { 50.0f, 60.0f + 56.0f * (float) row })); };

    auto* first = editor->getInstrumentPanel();
    // Row 0 is nylon-guitar, already selected, so the panel must stay the same object.
    releaseOnRow (0);
    EXPECT_EQ (editor->getInstrumentPanel(), first) << "the selected row";

    releaseOnRow (1);
    auto* second = editor->getInstrumentPanel();
    EXPECT_NE (second, first) << "replaced at once, without a poll";
    EXPECT_TRUE (second->isVisible());
    EXPECT_EQ (processor->getSelectedPmi(), "cello");

    editor->timerCallback();
    EXPECT_EQ (editor->getInstrumentPanel(), second) << "the version change alone rebuilds nothing";

    // Sign out, then sign in again with a fresh library; the selection stays cello throughout.
    click (child<juce::TextButton> ("signOutButton"));
    giveToken();
    giveLibrary (threeInstruments());
    editor->timerCallback();
    EXPECT_EQ (editor->getInstrumentPanel(), second) << "signing in again shows the same panel";
    EXPECT_TRUE (panelVisible());
}

TEST_F (EditorShellTest, VibratoKnobFollowsTheModWheelWithinOnePoll)
{
    giveToken();
    giveLibrary (threeInstruments());
    openEditor();
    auto& vibrato = childById<juce::Slider> (*editor->getInstrumentPanel(), "vibratoSlider");

    processor->vibratoAmount = 0.73f;   // as controller 1 at the audio thread
    editor->timerCallback();

    // The processor's 0 to 1 amount shows on the knob's 0 to 100 scale: 0.73 reads 73.
    EXPECT_NEAR (vibrato.getValue(), 73.0, 1e-3);
    EXPECT_EQ (processor->vibratoAmount.load(), 0.73f) << "following the wheel writes nothing back";
}

TEST_F (EditorShellTest, PollRefreshesThePanelFromTheProcessor)
{
    giveToken();
    giveLibrary (threeInstruments());
    openEditor();
    auto& panel = *editor->getInstrumentPanel();

    processor->state.store (Processor::Rendering);
    processor->setStatus ("Rendering your take...");
    giveRegions (3);
    // State, status and regions all change before a single poll, which must carry all three into
    // the panel.
    editor->timerCallback();

    EXPECT_EQ (childById<juce::TextButton> (panel, "armButton").getButtonText(), "RENDERING");
    EXPECT_EQ (childById<juce::Label> (panel, "statusLabel").getText(), "Rendering your take...");
    EXPECT_EQ (childById<juce::Label> (panel, "takesLabel").getText(), "3 takes captured");
}

TEST_F (EditorShellTest, TooltipsArePlacedAndDrawnByTheLookAndFeelOfTheComponentUnderTheMouse)
{
    giveToken();
    giveLibrary (threeInstruments());
    openEditor();
    auto& knob = childById<juce::Slider> (*editor->getInstrumentPanel(), "bendSlider");
    auto& tips = editor->getTooltipWindow();

    tips.getTipFor (knob);   // what the window asks of the component under the mouse
    EXPECT_EQ (&tips.getLookAndFeel(), &knob.getLookAndFeel());
    EXPECT_NE (dynamic_cast<OrvaneLNF*> (&tips.getLookAndFeel()), nullptr);

    // The point 36, 40 inside the knob, in editor coordinates, plays the mouse position.
    const auto mouse = editor->getLocalPoint (&knob, juce::Point<int> (36, 40));
    tips.displayTip (editor->localPointToGlobal (mouse), knob.getTooltip());
    EXPECT_TRUE (tips.isVisible());
    EXPECT_EQ (tips.getParentComponent(), editor.get());
    // The tip must land exactly where the knob's look-and-feel places it, with the editor's own
    // bounds as the area.
    EXPECT_EQ (tips.getBounds(), knob.getLookAndFeel().getTooltipBounds (knob.getTooltip(), mouse, editor->getLocalBounds()));
    EXPECT_TRUE (editor->getLocalBounds().contains (tips.getBounds()));
    EXPECT_FALSE (tips.isOpaque()) << "its rounded corners show the editor";

    // Replacing the panel must not leave the window on the old panel's look-and-feel.
    auto& rail = child<OrvaneLibraryRail> ("rail");
    // Row 2, flute at y 172, is a new selection and so replaces the panel.
    rail.mouseUp (mouseEventAt (rail, { 50.0f, 60.0f + 56.0f * 2.0f }));
    EXPECT_FALSE (tips.isVisible());
    EXPECT_EQ (&tips.getLookAndFeel(), &editor->getLookAndFeel());
}

TEST_F (EditorShellTest, OpensAndClosesRepeatedlyWhileTheProcessorWorks)
{
    giveToken();
    giveLibrary (threeInstruments());
    processor->state.store (Processor::Rendering);

    // A stand-in for the workers: publishes clips and status the way they do,
    // while editors come and go and poll.
    std::atomic<bool> running { true };
    // Writes regions, status and output level in a tight loop until running turns false; regions
    // stop growing at 60.
    std::thread worker ([&]
    {
        for (int i = 0; running.load(); ++i)
        {
            if (processor->regions.size() < 60)
                processor->regions.insert ({ i, juce::AudioBuffer<float> (1, 16) });
            processor->setStatus ("Rendering phrase " + juce::String (i));
            processor->outputLevel = (float) (i % 10) / 10.0f;
            std::this_thread::yield();
        }
    });

    // Six rounds of open, five polls, snapshot and close; odd rounds also press reset.
    for (int round = 0; round < 6; ++round)
    {
        openEditor();
        for (int poll = 0; poll < 5; ++poll)
            editor->timerCallback();
        snapshotOf (*editor);
        if (round % 2 == 1)
            click (childById<juce::TextButton> (*editor->getInstrumentPanel(), "resetButton"));
        editor.reset();
        // Reset leaves the processor Idle, so each round puts Rendering back before the next
        // editor opens.
        processor->state.store (Processor::Rendering);
    }

    // The worker must stop and be joined before TearDown destroys the processor it writes to.
    running = false;
    worker.join();
    // Passing needs only that nothing crashed or hung along the way.
    SUCCEED();
}
