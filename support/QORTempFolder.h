// QORTempFolder.h - a fresh folder under $TMPDIR (or /tmp), removed with
// everything in it when the object goes.
#pragma once

#include <string>

class QORTempFolder {
  public:
    // `prefix` starts the folder's name. Path() is empty when it could not
    // be made.
    explicit QORTempFolder(const std::string& prefix);
    ~QORTempFolder();

    const std::string& Path() const { return path_; }
    // Keep leaves the folder in place (for looking at it after a failure).
    void Keep() { keep_ = true; }

    QORTempFolder(const QORTempFolder&) = delete;
    QORTempFolder& operator=(const QORTempFolder&) = delete;

  private:
    std::string path_;
    bool keep_ = false;
};
