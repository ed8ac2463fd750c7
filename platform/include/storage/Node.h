// A node: the file or folder behind an entry, with typed attributes.
//
// Attributes live in the file's Linux extended attributes, one
// "user.<name>" each, holding the 4-byte type code (big-endian, so the
// value reads "RECT..." in a listing) and then the data. Where the file
// system refuses (no user attributes: EOPNOTSUPP; full or too big: ENOSPC,
// E2BIG) the attribute goes to a sidecar file beside the node,
// ".<file name>.zattr", which is replaced as a whole by rename. Either way
// a write is all there or not there at all: a reader never sees half of it.
// Setting ZMEDIA_ATTR_SIDECAR=1 in the environment sends every attribute to
// the sidecar (for tests of that path).
//
// Writers of one node, in this process or others, take turns through a lock
// on the file itself, so that two sidecar updates never lose each other.
//
// One thread at a time per object.
#pragma once

#include "Entry.h"
#include "Errors.h"
#include "StorageDefs.h"

#include <string>

class B_EXPORT BNode {
public:
    BNode();
    // Follows links, as opening a file does.
    BNode(const char* path);
    BNode(const entry_ref* ref);
    BNode(const BEntry* entry);
    virtual ~BNode();

    status_t SetTo(const char* path);
    status_t SetTo(const entry_ref* ref);
    status_t SetTo(const BEntry* entry);
    void Unset();
    // B_OK; B_ENTRY_NOT_FOUND, B_PERMISSION_DENIED, B_NOT_A_DIRECTORY, ...
    // for a node that could not be opened; B_NO_INIT before SetTo.
    status_t InitCheck() const;

    // Reads up to length bytes of the attribute's data from offset; returns
    // the count read (0 past the end), or B_ENTRY_NOT_FOUND when there is
    // no such attribute, B_BAD_TYPE when it holds another type (B_ANY_TYPE
    // reads any), B_BAD_VALUE for bad arguments.
    ssize_t ReadAttr(const char* name, type_code type, off_t offset, void* buffer, size_t length) const;
    // Writes length bytes at offset: at offset 0 they replace the whole
    // attribute; past 0 they change or extend the data kept (zeros fill any
    // gap). The type code becomes the given one. Returns length, or an error
    // (nothing changed then).
    ssize_t WriteAttr(const char* name, type_code type, off_t offset, const void* buffer, size_t length);
    status_t RemoveAttr(const char* name);
    status_t GetAttrInfo(const char* name, attr_info* info) const;

    const char* Path() const { return fPath.c_str(); }

private:
    BNode(const BNode&) = delete;
    BNode& operator=(const BNode&) = delete;

    status_t fInit;
    std::string fPath;  // resolved: links followed once, at SetTo
};
