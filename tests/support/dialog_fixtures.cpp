/*
 * Builds unlaunched controllers over a scripted engine for the dialog tests, and writes a folder
 * grant into a support folder as an earlier run would leave it.
 */
#include "dialog_fixtures.h"

#include "engine/records/record_writer.h"
#include "platform/folder_grants.h"
#include "storage/directory_access.h"
#include "support/fake_engine.h"
#include "support/job_fixtures.h"

std::unique_ptr<AppController> makeDialogController(const QString& support, std::shared_ptr<FolderPicker> picker,
                                                    std::function<void(const QString&)> copySecret)
{
    ControllerServices s = testServices();
    s.engine = std::make_shared<FakeEngine>();
    // Only the arguments given replace what testServices() filled in.
    if (picker)
        s.folderPicker = std::move(picker);
    if (copySecret)
        s.copySecret = std::move(copySecret);
    return std::make_unique<AppController>(support, false, AppController::defaultPairingKeyProvider(),
                                           AppController::defaultBrowserDownloadPresenter(),
                                           AppController::defaultMediaRefresher(), s);
}

void storeGrantWithoutChosenFolder(const QString& support, const QString& folder)
{
    DirectoryAccess access;
    // Only a grant is added to the access record; nothing else in it is set.
    access.bookmarks.insert(folder, PosixFolderGrants().createGrant(folder));
    tolvern::makeDirectories(support);
    tolvern::writeJobRecords(access.encode(), support + QLatin1Char('/') + kDirectoryAccessFile);
}
