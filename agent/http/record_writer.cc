#include "agent/http/record_writer.h"

namespace de::http {

namespace {

int writerWrite(BIO* b, const char* data, int n) {
  auto* out = static_cast<std::string*>(BIO_get_data(b));
  if (!out) return -1;
  out->append(data, static_cast<size_t>(n));
  return n;
}

long writerCtrl(BIO*, int cmd, long, void*) {
  // Nothing is ever held back, so a flush has nothing to do; every other
  // query (pending bytes, kernel TLS, ...) is answered "no".
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int writerCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* writerMethod() {
  static BIO_METHOD* method = [] {
    int index = BIO_get_new_index();
    BIO_METHOD* m =
        index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "sealed records");
    if (m && (BIO_meth_set_write(m, writerWrite) != 1 || BIO_meth_set_ctrl(m, writerCtrl) != 1 ||
              BIO_meth_set_create(m, writerCreate) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* newRecordWriter() {
  const BIO_METHOD* method = writerMethod();
  return method ? BIO_new(method) : nullptr;
}

void writeRecordsTo(BIO* writer, std::string* out) {
  BIO_set_data(writer, out);
}

}  // namespace de::http
