// A write-only OpenSSL BIO that appends what a TLS session writes to a
// string, so that sealed records collect there and leave in a few large
// socket writes. A memory BIO would zero-fill every growth and wipe the old
// bytes on each regrowth and when freed, and its reset keeps the bytes it
// was told not to clear, so that the next read sends them again.
#pragma once

#include <string>

#include <openssl/bio.h>

namespace de::http {

// A new writer with no string to write to (it refuses writes until one is
// set); null when OpenSSL cannot make one. Freed with BIO_free.
BIO* newRecordWriter();

// Points the writer at out; null detaches it. The string must outlive every
// write made while it is set.
void writeRecordsTo(BIO* writer, std::string* out);

}  // namespace de::http
