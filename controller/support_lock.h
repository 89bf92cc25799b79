#pragma once

#include <QString>

// One process's claim on a support folder: an exclusive lock (flock) on the file
// "morvane.lock" inside it, held until the object goes. The kernel drops the lock when the
// process ends in any way, so a crash never leaves the folder claimed. Take it before the
// controller reads or writes anything there, and keep it for the life of the process.
class SupportFolderLock {
public:
    enum class Outcome {
        locked,        // this process owns the folder
        heldElsewhere, // another process owns it
        noFolder,      // the folder does not exist and cannot be created
        failed,        // the folder exists, but its lock cannot be taken
    };

    static inline const QString kFileName = QStringLiteral("morvane.lock");

    // Creates the folder (0700) when missing and tries the lock once, without waiting.
    static SupportFolderLock acquire(const QString& support);

    SupportFolderLock(SupportFolderLock&& other) noexcept;
    SupportFolderLock& operator=(SupportFolderLock&&) = delete;
    SupportFolderLock(const SupportFolderLock&) = delete;
    ~SupportFolderLock();

    Outcome outcome() const { return outcome_; }
    // Whether the application may go on: it owns the folder, or there is no folder to share
    // (the controller then reports that the records cannot be kept and writes nothing).
    bool admits() const { return outcome_ == Outcome::locked || outcome_ == Outcome::noFolder; }
    // Why the application may not go on, for the user (empty when it may).
    QString refusal() const;

    // Whether this process still owns the folder, asked before each write of its records. The
    // lock holds only while its file stays in place: when the file (or the whole folder) was
    // removed or replaced, or the folder could not be made at the start, the lock is taken
    // (again) on a new file, and the folder is lost for good when another process took it
    // meanwhile (outcome() is then heldElsewhere and refusal() says so). Throws PosixError
    // when the folder or the new lock file cannot be made.
    bool confirm();

private:
    SupportFolderLock(Outcome outcome, int fd, QString support, QString reason)
        : outcome_(outcome), fd_(fd), support_(std::move(support)), reason_(std::move(reason))
    {
    }

    Outcome outcome_;
    int fd_ = -1;
    QString support_;
    QString reason_;
};
