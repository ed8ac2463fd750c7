// One value bound to one named, typed attribute of a settings file below
// the user's settings folder: <settings>/<application>/<file>. The folder
// and the file are made when missing. Only ZState<BRect> exists.
#pragma once

#include <Node.h>
#include <Rect.h>

#include <string>

// The settings file, shared by every ZState: made and opened once per
// state. A failure is printed; the state then has no node.
class ZStateFile {
public:
    // The thread that makes the state (no locks of its own).
    ZStateFile(const char* fileName, const char* applicationName);
    ~ZStateFile();

    BNode* Node() const { return mNode; }

private:
    ZStateFile(const ZStateFile&) = delete;
    ZStateFile& operator=(const ZStateFile&) = delete;

    BNode* mNode;  // owned; null when the file could not be opened
};

template <class T>
class ZState;

// 16 bytes: left, top, right, bottom, each an IEEE-754 single in
// little-endian order.
template <>
class ZState<BRect> {
public:
    ZState(const char* name, uint32 type, const char* fileName, const char* applicationName)
        : mName(name ? name : ""), mType(type), mFile(fileName, applicationName)
    {
    }

    // B_OK when all 16 bytes were written; B_ERROR without a file or on a
    // short or failed write.
    status_t Put(BRect value);
    // The stored rectangle, exactly as stored (off screen, negative sizes
    // and all), or defaultValue without a file or a whole attribute.
    BRect Get(BRect defaultValue);

    const char* Name() const { return mName.c_str(); }
    uint32 Type() const { return mType; }

private:
    std::string mName;
    uint32 mType;
    ZStateFile mFile;
};
