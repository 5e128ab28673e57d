/*
 * Tests the panel's drag chip: when it reports a take, how each state is drawn, how presses start
 * external drags, and its export menu with entries for copying the path, showing the folder and
 * saving a copy. The fixtures replace each of the chip's callbacks with a lambda that records its
 * arguments, so the tests check those recordings and the processor's status line instead of real
 * drags, clipboards or dialogs. The chip only sees a new take path after giveTakeFile is followed
 * by panel->refresh. Menu tests pick an entry from the keyboard, pump the message loop so the
 * menu's result is delivered, and then wait for the processor's copy task to finish.
 */
#include "EditorTestSupport.h"

using namespace marlune::editortest;

namespace
{
    // Builds a sized panel over the fixture's processor, finds the chip by its id, and records
    // every external drag the chip asks for in drags.
    class DragChipTest : public EditorFixture
    {
    protected:
        void SetUp() override
        {
            EditorFixture::SetUp();
            panel = std::make_unique<OrvaneInstrumentPanel> (*processor);
            // The panel is sized before the chip is looked up and before any test sends mouse
            // events to the chip or takes snapshots of it.
            panel->setSize (514, 450);
            chip = &childById<OrvaneDragChip> (*panel, "chip");
            // Replaces the real drag with a recorder: each call appends one entry, so drags.size()
            // counts the drags started, and every call must name the chip as its source.
            chip->startExternalDrag = [this] (const juce::StringArray& files, juce::Component* source)
            {
                drags.push_back (files);
                EXPECT_EQ (source, chip);
            };
        }

        void TearDown() override
        {
            // The panel was built from *processor, so it is released before the base fixture tears
            // down its own state.
            panel.reset();
            EditorFixture::TearDown();
        }

        /** One press with several drag movements, as a user's gesture. */
        void pressAndDrag (int movements)
        {
            // Every gesture starts at the same local point, and each movement adds 5 px to x; with
            // movements = 4 the drags reach x = 25, 30, 35 and 40.
            const juce::Point<float> down (20.0f, 13.0f);
            chip->mouseDown (mouseEventAt (*chip, down));
            // Each drag event also carries the press position, so the chip can measure how far the
            // mouse has moved since the press.
            for (int i = 1; i <= movements; ++i)
                chip->mouseDrag (mouseEventAt (*chip, down.translated (5.0f * (float) i, 0.0f), down));
            // The release lands where the last drag ended; with movements = 0 it lands on the
            // press point.
            chip->mouseUp (mouseEventAt (*chip, down.translated (5.0f * (float) movements, 0.0f), down));
        }

        std::unique_ptr<OrvaneInstrumentPanel> panel;
        OrvaneDragChip* chip = nullptr;
        // One StringArray per drag started, in the order the chip asked for them.
        std::vector<juce::StringArray> drags;
    };
}

TEST_F (DragChipTest, HasATakeOnlyWhenTheLastTakeFileExistsAsAFile)
{
    TakeFile take;
    const auto directory = juce::File::getSpecialLocation (juce::File::tempDirectory);
    // Only the path of an existing file counts as a take: an empty path, a directory, a file that
    // was never written and a relative path all leave the chip without one.
    const std::pair<juce::String, bool> cases[] = {
        { {}, false },
        { directory.getFullPathName(), false },
        { directory.getChildFile ("marlune_take_missing.wav").getFullPathName(), false },
        { take.file.getFullPathName(), true },
        { "relative/take.wav", false },
    };

    for (const auto& [path, expected] : cases)
    {
        giveTakeFile (path);
        // The chip reads the take path only on refresh, so each case refreshes before it is
        // checked.
        panel->refresh();
        // The streamed path names the failing row, because all the cases run in one test.
        EXPECT_EQ (chip->getHasTake(), expected) << "'" << path << "'";
    }
}

TEST_F (DragChipTest, FacesShowWhetherATakeCanBeDragged)
{
    struct Face { bool hasTake; juce::Colour fillAtLeft; juce::Colour outline; juce::Colour text; };
    TakeFile take;

    for (const auto& face : { Face { false, juce::Colours::transparentBlack, palette::hair, palette::dim },
                              Face { true, palette::sage, palette::sage, palette::sage } })
    {
        SCOPED_TRACE (face.hasTake ? "take" : "no take");
        giveTakeFile (face.hasTake ? take.file.getFullPathName() : juce::String());
        panel->refresh();

        const auto image = snapshotOf (*chip);
        // With a take, the fill is sage at alpha 0x1A exactly; without one, nothing at all is
        // painted at this interior point.
        const auto inside = image.getPixelAt (12, 13);
        if (face.hasTake)
        {
            EXPECT_THAT (inside, NearColour (face.fillAtLeft, 6));
            EXPECT_EQ (inside.getAlpha(), 0x1A);
        }
        else
        {
            EXPECT_EQ (inside.getAlpha(), 0) << "no fill";
        }

        // The dashed top edge: some pixels drawn, some gaps.
        int drawnPixels = 0, gaps = 0;
        // Samples 100 pixels of row 1 along the top edge; anything at alpha 0x40 or below counts
        // as a gap. Requiring more than 20 of each rules out both a solid line and a missing edge.
        for (int x = 20; x < 120; ++x)
        {
            const auto c = image.getPixelAt (x, 1);
            if (c.getAlpha() <= 0x40)
            {
                ++gaps;
                continue;
            }
            ++drawnPixels;
            EXPECT_THAT (c, NearColour (face.outline, 3));
        }
        EXPECT_GT (drawnPixels, 20);
        EXPECT_GT (gaps, 20);

        // The label is found as the pixel in this area that differs most from transparent, and its
        // colour gives away which face is drawn.
        EXPECT_THAT (mostDistinctPixel (image, { 10, 6, 120, 14 }, juce::Colours::transparentBlack), NearColour (face.text, 12));
    }
}

TEST_F (DragChipTest, EachPressStartsExactlyOneDragOfTheLastTake)
{
    TakeFile take;
    giveTakeFile (take.file.getFullPathName());
    panel->refresh();

    // Four drag movements in one gesture still give a single drag, and that drag carries only the
    // take's full path.
    pressAndDrag (4);
    ASSERT_EQ (drags.size(), 1u);
    EXPECT_EQ (drags[0], juce::StringArray (take.file.getFullPathName()));

    // A second press starts exactly one more drag, so the one-drag limit holds per press and not
    // for the chip's lifetime.
    pressAndDrag (2);
    EXPECT_EQ (drags.size(), 2u);
}

TEST_F (DragChipTest, StartsNoDragWithoutATakeOrWhenTheFileVanished)
{
    // Nothing has been given to the chip yet, so no press may start a drag.
    pressAndDrag (3);
    EXPECT_TRUE (drags.empty()) << "no take yet";

    {
        // The take exists only inside this block; once the block closes, the test expects its file
        // to be gone while the chip still holds the take from the last refresh.
        TakeFile take;
        giveTakeFile (take.file.getFullPathName());
        panel->refresh();
    }
    // The file is gone but the chip has not been refreshed yet.
    ASSERT_TRUE (chip->getHasTake());
    // The chip must check the file when the press happens instead of trusting its cached state,
    // because here that state still says there is a take.
    pressAndDrag (3);
    EXPECT_TRUE (drags.empty());
}

//==============================================================================
// The export menu: every entry reached through the real menu and its seam.

namespace
{
    /** The open menu, drawn inside the chip's top-level component; null when closed. */
    juce::Component* openMenuIn (juce::Component& topLevel)
    {
        // Looks only at direct children and returns the first visible one named "menu", so a
        // hidden menu left behind counts as closed.
        for (auto* child : topLevel.getChildren())
            if (child->getName() == "menu" && child->isVisible())
                return child;
        return nullptr;
    }

    void pumpMessages (int milliseconds = 20)
    {
        // The menu's result is delivered through the message loop, so a test pumps it after each
        // key or dismissal before it checks what happened.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    juce::MouseEvent rightClickAt (juce::Component& c)
    {
        const auto centre = c.getLocalBounds().getCentre().toFloat();
        const auto now = juce::Time::getCurrentTime();
        // A synthetic right-button press at the component's centre with a click count of 1; the
        // chip is both the event and the originating component, and the press position equals the
        // event position.
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), centre,
                                 juce::ModifierKeys::rightButtonModifier, juce::MouseInputSource::defaultPressure,
                                 juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                 juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY,
                                 &c, &c, now, centre, now, 1, false);
    }

    /** A take with recognisable bytes, in a folder of its own. */
    struct DistinctTake
    {
        // The content is 200000 bytes from a formula instead of an empty file, so a copy that is
        // cut short or copied from the wrong source fails the byte comparison.
        DistinctTake()
        {
            folder.createDirectory();
            juce::MemoryOutputStream bytes;
            // Each byte is the low 8 bits of i * 7 + i / 256; for example i = 300 gives 2101,
            // which is written as 53.
            for (int i = 0; i < 200000; ++i)
                bytes.writeByte ((char) (i * 7 + i / 256));
            file.replaceWithData (bytes.getData(), bytes.getDataSize());
        }

        // Removing the whole folder also removes any copies and subfolders that the save tests
        // create inside it.
        ~DistinctTake() { folder.deleteRecursively(); }

        // Reads the file as it is now; the result of loadFileAsData is ignored, so a missing file
        // gives an empty block.
        juce::MemoryBlock bytes() const
        {
            juce::MemoryBlock b;
            file.loadFileAsData (b);
            return b;
        }

        // getNonexistentChildFile gives each instance a folder that did not exist yet. folder is
        // declared before file so that file's initialiser can use it.
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("takes", {}, false) };
        juce::File file { folder.getChildFile ("marlune_take_1700000000000.wav") };
    };

    class ChipMenuTest : public DragChipTest
    {
    protected:
        // Adds recorders for the four menu callbacks. Two of them answer at once with values the
        // test sets beforehand: chosenTarget, where an empty File stands for a cancelled chooser,
        // and replaceAnswer.
        void SetUp() override
        {
            DragChipTest::SetUp();
            // Popup menus are placed against a screen, so the whole suite is skipped when no
            // primary display exists.
            if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
                GTEST_SKIP() << "a menu is placed against a screen: run under xvfb-run";
            chip->copyToClipboard = [this] (const juce::String& text) { clipboard.add (text); };
            chip->openFolder = [this] (const juce::File& folder) { openedFolders.add (folder); return folderOpens; };
            chip->chooseCopyTarget = [this] (const juce::File& suggestion, std::function<void (const juce::File&)> onChosen)
            {
                suggestions.add (suggestion);
                onChosen (chosenTarget);
            };
            chip->confirmReplace = [this] (const juce::File& existing, std::function<void (bool)> onAnswer)
            {
                askedToReplace.add (existing);
                onAnswer (replaceAnswer);
            };
        }

        void TearDown() override
        {
            // Closes any menu still open and pumps the loop so that no menu is left pointing at a
            // panel that is about to be destroyed.
            juce::PopupMenu::dismissAllActiveMenus();
            pumpMessages();
            DragChipTest::TearDown();
        }

        void giveTake()
        {
            giveTakeFile (take.file.getFullPathName());
            panel->refresh();
            // An ASSERT inside a void helper only returns from the helper; the failure is still
            // recorded, but the calling test keeps running.
            ASSERT_TRUE (chip->getHasTake());
        }

        /** Opens the menu from the keyboard, moves down to the entry and presses Return. */
        void choose (OrvaneDragChip::ExportItem item)
        {
            // Shift+F10 is the keyboard way to open the menu. The item's enum value is then used
            // as the number of down presses, to match the manual steps below: one press lights the
            // path entry and two the folder entry.
            ASSERT_TRUE (chip->keyPressed (juce::KeyPress (juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0)));
            auto* menu = openMenuIn (*panel);
            ASSERT_NE (menu, nullptr);
            for (int i = 0; i < (int) item; ++i)
                menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
            menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
            pumpMessages();
            // Choosing an entry must close the menu, and a copy started by it must finish before
            // the test reads any results.
            EXPECT_EQ (openMenuIn (*panel), nullptr) << "the menu closes once an entry is chosen";
            waitForTheCopy();
        }

        /** A copy is saved on a task of the processor's: its status line says
            "Saving..." until the task has finished. */
        void waitForTheCopy()
        {
            // Polls every 5 ms, up to 1000 times, so about 5 s at most before the assert below
            // fails.
            for (int i = 0; i < 1000 && processor->tasks.numRunning() > 0; ++i)
                juce::Thread::sleep (5);
            ASSERT_EQ (processor->tasks.numRunning(), 0);
            EXPECT_FALSE (processor->getStatus().startsWith ("Saving a copy")) << processor->getStatus();
        }

        DistinctTake take;
        juce::StringArray clipboard;
        juce::Array<juce::File> openedFolders, suggestions, askedToReplace;
        // By default the folder opens and a replacement is refused; individual tests change these
        // values before choosing an entry.
        bool folderOpens = true;
        juce::File chosenTarget;
        bool replaceAnswer = false;
    };

    // Set as the status before actions that must not change it, so an unchanged status can be told
    // apart from a status set by the action.
    const juce::String untouchedStatus ("status before the menu");
}

TEST_F (ChipMenuTest, OpensOnRightClickOrFromTheKeyboardOnlyWhileThereIsATake)
{
    struct Trigger
    {
        const char* name;
        std::function<void (OrvaneDragChip&)> fire;
        bool opensWithATake;
    };
    // Right-click, Shift+F10, Return and Space open the menu; a left press and F10 without Shift
    // must never open it, even when there is a take.
    const Trigger triggers[] = {
        { "right-click", [] (OrvaneDragChip& c) { c.mouseDown (rightClickAt (c)); }, true },
        { "Shift+F10", [] (OrvaneDragChip& c) { c.keyPressed (juce::KeyPress (juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0)); }, true },
        { "Return", [] (OrvaneDragChip& c) { c.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)); }, true },
        { "Space", [] (OrvaneDragChip& c) { c.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)); }, true },
        { "left press", [] (OrvaneDragChip& c) { c.mouseDown (mouseEventAt (c, { 20.0f, 13.0f })); }, false },
        { "F10 alone", [] (OrvaneDragChip& c) { c.keyPressed (juce::KeyPress (juce::KeyPress::F10Key)); }, false },
    };

    const auto directory = take.folder;
    // Each of the three paths is tried with all six triggers, 18 combinations in all, and only the
    // real take file may let the menu open.
    const std::pair<juce::String, bool> takes[] = {
        { {}, false },
        { directory.getFullPathName(), false },
        { take.file.getFullPathName(), true },
    };

    for (const auto& [path, isTake] : takes)
        for (const auto& trigger : triggers)
        {
            SCOPED_TRACE (std::string (trigger.name) + " with '" + path.toStdString() + "'");
            giveTakeFile (path);
            panel->refresh();
            trigger.fire (*chip);
            EXPECT_EQ (openMenuIn (*panel) != nullptr, isTake && trigger.opensWithATake);
            // The menu is closed between combinations so that a menu left open cannot satisfy the
            // next check.
            juce::PopupMenu::dismissAllActiveMenus();
            pumpMessages();
        }

    // A take that vanished after the last refresh: the menu stays shut.
    giveTake();
    // The file is deleted after the last refresh, so showExportMenu must check the file when it is
    // called and then report false.
    take.file.deleteFile();
    EXPECT_FALSE (chip->showExportMenu());
    EXPECT_EQ (openMenuIn (*panel), nullptr);
}

TEST_F (ChipMenuTest, ARightClickStartsNoDragAndTheNextPressDragsAsBefore)
{
    giveTake();
    // The right button opens the menu instead of starting a gesture, so the drag that follows must
    // not start a drag.
    chip->mouseDown (rightClickAt (*chip));
    chip->mouseDrag (mouseEventAt (*chip, { 40.0f, 13.0f }, { 20.0f, 13.0f }));
    EXPECT_TRUE (drags.empty());
    juce::PopupMenu::dismissAllActiveMenus();
    pumpMessages();

    // The right-click left nothing behind, so an ordinary left press drags exactly once.
    pressAndDrag (3);
    EXPECT_EQ (drags.size(), 1u);
}

TEST_F (ChipMenuTest, CopyFilePathPutsTheFullPathOnTheClipboard)
{
    giveTake();
    choose (OrvaneDragChip::copyPathItem);

    // Exactly one clipboard write, holding the full path and nothing else.
    EXPECT_EQ (clipboard, juce::StringArray (take.file.getFullPathName()));
    EXPECT_EQ (processor->getStatus(), "Take file path copied to the clipboard.");
}

TEST_F (ChipMenuTest, ShowInFileManagerOpensTheFolderThatHoldsTheTake)
{
    giveTake();
    processor->setStatus (untouchedStatus);
    choose (OrvaneDragChip::showFolderItem);
    ASSERT_EQ (openedFolders.size(), 1);
    EXPECT_EQ (openedFolders[0], take.folder);
    // A folder that opens leaves the status alone; only a failure writes to it.
    EXPECT_EQ (processor->getStatus(), untouchedStatus);

    // openFolder now returns false, which must turn into an error status naming the folder.
    folderOpens = false;
    choose (OrvaneDragChip::showFolderItem);
    EXPECT_EQ (processor->getStatus(), "Error: no file manager could be started for " + take.folder.getFullPathName() + ".");

    // The folder removed while the menu was open.
    ASSERT_TRUE (chip->showExportMenu());
    // The folder is deleted after the menu opened, so the check must happen when the entry is
    // chosen.
    take.folder.deleteRecursively();
    auto* menu = openMenuIn (*panel);
    ASSERT_NE (menu, nullptr);
    menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    EXPECT_EQ (processor->getStatus(), "Error: the take's folder " + take.folder.getFullPathName() + " is gone.");
    // The count stays at two from the earlier choices, so the chip did not call openFolder for the
    // deleted folder.
    EXPECT_EQ (openedFolders.size(), 2) << "nothing is opened for a folder that is gone";
}

TEST_F (ChipMenuTest, SaveACopyOffersTheTakesNameInTheMusicFolder)
{
    giveTake();
    chosenTarget = juce::File();   // the user cancels
    processor->setStatus (untouchedStatus);
    choose (OrvaneDragChip::saveCopyItem);

    ASSERT_EQ (suggestions.size(), 1);
    // The chooser is offered the take's own file name inside the user's music folder.
    EXPECT_EQ (suggestions[0], juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile (take.file.getFileName()));
    EXPECT_EQ (processor->getStatus(), untouchedStatus) << "a cancelled chooser changes nothing";
    EXPECT_TRUE (take.file.existsAsFile());
}

namespace
{
    // One row of the save table: what the chooser returns, the files set up beforehand, the answer
    // to the replace question, where the copy must end up (null when nothing may be written),
    // whether the question is asked, and the expected status.
    struct SaveCase
    {
        const char* name;
        std::function<juce::File (const DistinctTake&)> chosen;      // what the chooser returns
        std::function<void (const DistinctTake&)> before;             // files already there
        bool replaceAnswer;
        std::function<juce::File (const DistinctTake&)> written;     // where the copy must land, or none
        bool asksToReplace;
        std::function<juce::String (const DistinctTake&)> status;
    };

    juce::File inCopies (const DistinctTake& t, const char* name) { return t.folder.getChildFile ("copies").getChildFile (name); }
    void makeCopiesFolder (const DistinctTake& t) { t.folder.getChildFile ("copies").createDirectory(); }
    juce::String saved (const juce::File& f) { return "Saved a copy of the take as " + f.getFullPathName() + "."; }
    juce::String refused (const juce::String& why) { return "Error: the copy was not saved - " + why + "."; }

    const juce::String oldContent ("an older file that was already there");

    // The rows cover a plain save, a name that gets ".wav" added, a replacement that is accepted
    // and one that is refused, and three refusals made without asking: the take itself, a missing
    // "copies" folder, and a target that is a directory. In that last row createDirectory also
    // creates "copies" along the way.
    const SaveCase saveCases[] = {
        { "new file", [] (auto& t) { return inCopies (t, "keeper.wav"); }, makeCopiesFolder, false,
          [] (auto& t) { return inCopies (t, "keeper.wav"); }, false,
          [] (auto& t) { return saved (inCopies (t, "keeper.wav")); } },
        { "name without extension", [] (auto& t) { return inCopies (t, "keeper"); }, makeCopiesFolder, false,
          [] (auto& t) { return inCopies (t, "keeper.wav"); }, false,
          [] (auto& t) { return saved (inCopies (t, "keeper.wav")); } },
        { "existing file, replaced", [] (auto& t) { return inCopies (t, "old.wav"); },
          [] (auto& t) { makeCopiesFolder (t); inCopies (t, "old.wav").replaceWithText (oldContent); }, true,
          [] (auto& t) { return inCopies (t, "old.wav"); }, true,
          [] (auto& t) { return saved (inCopies (t, "old.wav")); } },
        { "existing file, kept", [] (auto& t) { return inCopies (t, "old.wav"); },
          [] (auto& t) { makeCopiesFolder (t); inCopies (t, "old.wav").replaceWithText (oldContent); }, false,
          nullptr, true,
          [] (auto&) { return juce::String ("Not saved: old.wav was left as it was."); } },
        { "the take itself", [] (auto& t) { return t.file; }, [] (auto&) {}, true,
          nullptr, false,
          [] (auto&) { return refused ("that is the take itself; choose another name or folder"); } },
        { "missing folder", [] (auto& t) { return inCopies (t, "keeper.wav"); }, [] (auto&) {}, true,
          nullptr, false,
          [] (auto& t) { return refused ("the folder " + t.folder.getChildFile ("copies").getFullPathName() + " does not exist"); } },
        { "a folder of that name", [] (auto& t) { return inCopies (t, "shelf.wav"); },
          [] (auto& t) { inCopies (t, "shelf.wav").createDirectory(); }, true,
          nullptr, false,
          [] (auto& t) { return refused (inCopies (t, "shelf.wav").getFullPathName() + " is a folder"); } },
    };

    // Lets gtest print a parameter by its name instead of dumping the struct's bytes.
    void PrintTo (const SaveCase& c, std::ostream* os) { *os << c.name; }

    class SaveCopyCases : public ChipMenuTest, public ::testing::WithParamInterface<SaveCase> {};
}

TEST_P (SaveCopyCases, WritesTheTakesBytesWhereChosenOrSaysWhyNot)
{
    const auto& c = GetParam();
    giveTake();
    // The setup runs before the take's bytes are captured, so the comparisons later cover both the
    // take and any file the setup created.
    c.before (take);
    chosenTarget = c.chosen (take);
    replaceAnswer = c.replaceAnswer;
    const auto original = take.bytes();
    // An empty File means no copy may appear anywhere.
    const auto written = c.written != nullptr ? c.written (take) : juce::File();

    choose (OrvaneDragChip::saveCopyItem);

    EXPECT_EQ (processor->getStatus(), c.status (take));
    EXPECT_EQ (askedToReplace.size(), c.asksToReplace ? 1 : 0);

    // The take stays where it is, unchanged.
    EXPECT_EQ (take.bytes(), original);

    if (written != juce::File())
    {
        juce::MemoryBlock copy;
        ASSERT_TRUE (written.loadFileAsData (copy)) << written.getFullPathName();
        EXPECT_TRUE (copy == original) << "the copy holds the take's bytes";
    }
    else if (c.asksToReplace)
    {
        // Only the "existing file, kept" row reaches this branch; the older file's text must
        // survive the refused replacement.
        EXPECT_EQ (inCopies (take, "old.wav").loadFileAsString(), oldContent) << "a refused replacement keeps the old file";
    }

    // No half-written or hidden files are left behind.
    for (const auto& file : take.folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        EXPECT_FALSE (file.getFileName().startsWithChar ('.')) << file.getFullPathName();
}

INSTANTIATE_TEST_SUITE_P (ChipMenu, SaveCopyCases, ::testing::ValuesIn (saveCases),
                          [] (const auto& paramInfo)
                          {
                              // Test names allow only letters, digits and underscores, so spaces
                              // and commas become underscores; "existing file, replaced" becomes
                              // "existing_file__replaced".
                              auto name = juce::String (paramInfo.param.name).replaceCharacters (" ,", "__");
                              return name.toStdString();
                          });

TEST_F (ChipMenuTest, SaveACopyOfATakeThatVanishedMeanwhileSaysSo)
{
    giveTake();
    chosenTarget = take.folder.getChildFile ("copy.wav");
    chip->chooseCopyTarget = [this] (const juce::File&, std::function<void (const juce::File&)> onChosen)
    {
        // The take file disappears between opening the chooser and receiving the answer, so the
        // chip must check it again before copying.
        take.file.deleteFile();   // removed while the chooser was open
        onChosen (chosenTarget);
    };

    choose (OrvaneDragChip::saveCopyItem);

    EXPECT_EQ (processor->getStatus(), "Error: the copy was not saved - the take file is no longer there.");
    // No copy may be created at the chosen path when the source is gone.
    EXPECT_FALSE (chosenTarget.exists());
}

TEST_F (ChipMenuTest, EachEntryActsOnTheTakeTheMenuWasOpenedFor)
{
    giveTake();
    ASSERT_TRUE (chip->showExportMenu());
    auto* menu = openMenuIn (*panel);
    ASSERT_NE (menu, nullptr);

    // A newer take arrives while the menu is open.
    TakeFile newer;
    // A newer take becomes current while the menu is still open.
    giveTakeFile (newer.file.getFullPathName());
    panel->refresh();

    menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    // The entry acts on the path the menu was opened for, not on the take the chip shows now.
    EXPECT_EQ (clipboard, juce::StringArray (take.file.getFullPathName()));
}

TEST_F (ChipMenuTest, IsReachedWithTabButAClickLeavesTheHostsKeysAlone)
{
    EXPECT_TRUE (chip->getWantsKeyboardFocus());
    // Tab can reach the chip, but clicking it does not take keyboard focus away from whatever
    // holds it.
    EXPECT_FALSE (chip->getMouseClickGrabsKeyboardFocus());
}

TEST_F (ChipMenuTest, OpenMenuIsDrawnWithThePluginsLookAndFeel)
{
    giveTake();
    ASSERT_TRUE (chip->showExportMenu());
    auto* menu = openMenuIn (*panel);
    ASSERT_NE (menu, nullptr);
    EXPECT_NE (dynamic_cast<OrvaneLNF*> (&menu->getLookAndFeel()), nullptr);

    // Inside the window, next to the chip.
    EXPECT_TRUE (panel->getLocalBounds().contains (menu->getBounds()));
    // The menu's centre must lie within one menu width of the chip's centre horizontally.
    EXPECT_LE (std::abs (menu->getBounds().getCentreX() - chip->getBounds().getCentreX()), menu->getWidth());

    menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));   // lights the first entry
    const auto items = menu->getChildren();
    ASSERT_EQ (items.size(), 3);

    // The snapshot starts at the menu's top-left corner, and the items' bounds are relative to the
    // menu, so they index this image directly.
    const auto image = panel->createComponentSnapshot (menu->getBounds(), true, 1.0f);
    const auto body = palette::panel.brighter (0.06f);
    EXPECT_THAT (image.getPixelAt (2, menu->getHeight() / 2), NearColour (body, 2)) << "body";
    // The top edge's middle pixel must be honey at alpha 0x73 blended over bgBot.
    EXPECT_THAT (image.getPixelAt (menu->getWidth() / 2, 0), NearColour (palette::bgBot.overlaidWith (palette::honey.withAlpha ((juce::uint8) 0x73)), 3))
        << "honey hairline edge";

    const char* const labels[] = { "Copy file path", "Show in file manager", "Save a copy as..." };
    for (int i = 0; i < items.size(); ++i)
    {
        SCOPED_TRACE (labels[i]);
        const auto area = items[i]->getBounds();

        const bool lit = i == 0;
        // Only the first item is lit: it gets honey at alpha 0x33 over the body and honeyHi text,
        // while the others keep the plain body and cream text.
        const auto wash = lit ? body.overlaidWith (palette::honey.withAlpha ((juce::uint8) 0x33)) : body;
        EXPECT_THAT (image.getPixelAt (area.getRight() - 8, area.getCentreY()), NearColour (wash, 2)) << "item fill";
        EXPECT_THAT (mostDistinctPixel (image, area.reduced (10, 4), wash), NearColour (lit ? palette::honeyHi : palette::cream, 24))
            << "item text";
    }
}
