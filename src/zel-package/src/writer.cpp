// The package file writer: validates, builds the whole Cap'n Proto message in
// memory (every blob stored raw or as one zstd frame, whichever is strictly
// shorter) and only then writes it to the output in the standard stream
// framing. The output is closed on every path; after a failure it is
// discarded, so a file output leaves its path as it was.

#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <zstd.h>

#include "zel_package/application.hpp"
#include "zel_package/format.hpp"
#include "zel_package/writer.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/try.hpp"

namespace zel_package {

namespace {

// Lengths and indices are 32-bit in the file. Validation and the message
// builder's own limits keep every accepted value far below that, so a value
// that does not fit is a bug in the caller.
template <typename T>
unsigned file_u32(T value, const char* what) {
  // narrow yields an empty result when the value falls outside std::uint32_t; the assertion
  // reports what was being narrowed and the value, and the dereference below is reached only with
  // a value that fits, so a list of 5 elements comes back as 5.
  const auto narrowed = zel_platform::narrow<std::uint32_t>(value);
  ZEL_ASSERT(narrowed.has_value(), "{} {} does not fit the package file's 32 bits", what, value);
  return *narrowed;
}

// Every list in the message is sized through this, so a list's length and the loop bounds that
// fill it agree: the loops below iterate up to the builder's size, which is this value.
template <typename T>
unsigned list_length(const std::vector<T>& list) {
  return file_u32(list.size(), "list length");
}

::capnp::Text::Reader text(const std::string& value) {
  // Only a view of the string's bytes is built here; the string has to stay alive until the setter
  // that takes this reader has copied it into the message.
  return ::capnp::Text::Reader(value.data(), value.size());
}

::capnp::Data::Reader as_data(std::span<const std::uint8_t> bytes) {
  // Reinterprets the bytes as Cap'n Proto's byte type without copying; the span's storage must
  // outlive the setter call that consumes it.
  return ::capnp::Data::Reader(reinterpret_cast<const ::capnp::byte*>(bytes.data()), bytes.size());
}

// Hands the framed message to our output stream; a failed write becomes a
// Cap'n Proto exception, as the message writer reports output errors.
class OutputAdapter final : public ::kj::OutputStream {
 public:
  // The reference is held, not owned; the adapter lives only inside write_message, while
  // Application::write still owns the stream.
  explicit OutputAdapter(zel_package::OutputStream& output) : output_(output) {}

  // writeMessage may call this several times for one message, so a failure can come after earlier
  // pieces were already written; that partial output is what Application::write discards. The
  // exception carries the I/O error's display text.
  void write(const void* buffer, size_t size) override {
    const auto written =
        output_.write_all(std::span(static_cast<const std::uint8_t*>(buffer), size));
    if (!written) {
      throw ::kj::Exception(::kj::Exception::Type::FAILED, __FILE__, __LINE__,
                            ::kj::heapString(written.error().display().c_str()));
    }
  }

 private:
  zel_package::OutputStream& output_;
};

// Only OVERLOADED, DISCONNECTED and UNIMPLEMENTED get their own kinds; every other type, including
// the FAILED exception thrown by OutputAdapter::write, maps to Failed. The description text is
// kept either way.
CapnpError capnp_error(const ::kj::Exception& exception) {
  CapnpError::Kind kind = CapnpError::Kind::Failed;
  switch (exception.getType()) {
    case ::kj::Exception::Type::OVERLOADED:
      kind = CapnpError::Kind::Overloaded;
      break;
    case ::kj::Exception::Type::DISCONNECTED:
      kind = CapnpError::Kind::Disconnected;
      break;
    case ::kj::Exception::Type::UNIMPLEMENTED:
      kind = CapnpError::Kind::Unimplemented;
      break;
    default:
      break;
  }
  return CapnpError(kind, std::string(exception.getDescription().cStr()));
}

// Lets unique_ptr free the context on every return from compress_blob, including the early returns
// taken by ZEL_TRY.
struct ZstdContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// zstd returns a size_t that is either a length or an error code; ZSTD_isError tells them apart,
// and the error name becomes the IoError message.
[[nodiscard]] std::expected<void, IoError> zstd_check(std::size_t code) {
  if (ZSTD_isError(code) != 0) {
    return std::unexpected(IoError::other(ZSTD_getErrorName(code)));
  }
  return {};
}

// Each entry gets the digest and uncompressed size, and the codec is chosen by length: ZSTD only
// when the frame is strictly shorter. A 100-byte blob that compresses to exactly 100 bytes is
// stored RAW, as is an empty blob, whose frame still has a header. A compression failure ends the
// whole write.
[[nodiscard]] std::expected<void, PackageError> write_blobs(
    ::capnp::List<schema::Blob>::Builder output, const std::vector<Blob>& blobs) {
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto entry = output[static_cast<unsigned>(i)];
    entry.setSha256(as_data(blob.digest));
    entry.setUncompressedSize(blob.bytes.size());
    const std::vector<std::uint8_t> frame = ZEL_TRY(compress_blob(blob.bytes));
    ZEL_DEBUG("zel_package", "encoded package blob", {"blob", i}, {"raw_bytes", blob.bytes.size()},
              {"compressed_bytes", frame.size()});
    if (frame.size() < blob.bytes.size()) {
      entry.setCodec(schema::BlobCodec::ZSTD);
      entry.setData(as_data(frame));
    } else {
      entry.setCodec(schema::BlobCodec::RAW);
      entry.setData(as_data(blob.bytes));
    }
  }
  return {};
}

// Builds the whole message and writes it; returns the build digest.
[[nodiscard]] std::expected<Digest, PackageError> write_message(const Application& app,
                                                                zel_package::OutputStream& output) {
  ::capnp::MallocMessageBuilder message;
  // Everything is built in memory first; no byte reaches the output until writeMessage, so a
  // failure in building leaves the output untouched.
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(package_schema_version);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(::capnp::Text::Reader(package_target.data(), package_target.size()));
  root.setTileMemoryBase(tile_memory_base);
  root.setTileMemorySize(tile_memory_size);

  // Blobs come first because their writer is the only one here that can fail; the remaining
  // writers return nothing.
  ZEL_TRY(write_blobs(root.initBlobs(list_length(app.blobs)), app.blobs));
  write_tiles(root.initTiles(list_length(app.tiles)), app.tiles);
  write_bindings(root.initInputs(list_length(app.inputs)), app.inputs);
  write_bindings(root.initOutputs(list_length(app.outputs)), app.outputs);
  write_bindings(root.initWeights(list_length(app.weights)), app.weights);
  write_host_exchange(root.initHostExchange(), app.host_exchange);

  auto entry_points = root.initEntryPoints(list_length(app.entry_points));
  for (unsigned i = 0; i < entry_points.size(); ++i) {
    const EntryPoint& entry = app.entry_points[i];
    entry_points[i].setName(text(entry.name));
    entry_points[i].setCommand(entry.command);
    entry_points[i].setExternalSyncs(entry.external_syncs);
  }

  auto writes = root.initDeviceConfigWrites(list_length(app.device_config_writes));
  for (unsigned i = 0; i < writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }

  // The digest is stored in the message and also returned, so the caller can log it once the
  // output is closed.
  const Digest digest = app.build_digest();
  root.setBuildDigest(as_data(digest));

  // writeMessage emits the standard stream framing, a segment table followed by the segments,
  // through the adapter; a failed write surfaces as a kj::Exception caught in Application::write.
  OutputAdapter adapter(output);
  ::capnp::writeMessage(adapter, message);
  return digest;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> compress_blob(
    std::span<const std::uint8_t> bytes) {
  // A fresh context per blob, with level 3 and an empty dictionary, so each frame stands alone;
  // the buffer is sized by ZSTD_compressBound so the frame always fits, then trimmed to the length
  // actually produced.
  const std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter> context(ZSTD_createCCtx());
  if (!context) {
    // Failure to create a context ends the process instead of becoming an IoError.
    zel_platform::fatal("cannot create a zstd compression context");
  }
  ZEL_TRY(zstd_check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3)));
  ZEL_TRY(zstd_check(ZSTD_CCtx_loadDictionary(context.get(), nullptr, 0)));
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  // The bound is itself an error code when the input is too large for zstd, so it is checked
  // before being used as a vector size.
  ZEL_TRY(zstd_check(bound));
  std::vector<std::uint8_t> frame(bound);
  const std::size_t length =
      ZSTD_compress2(context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
  ZEL_TRY(zstd_check(length));
  frame.resize(length);
  return frame;
}

// The caller sized the list with list_length(tiles), so the index stays inside both the builder
// and the vector; each segment's blob index is checked to fit 32 bits.
void write_tiles(::capnp::List<schema::TileImage>::Builder output,
                 const std::vector<TileImage>& tiles) {
  for (unsigned i = 0; i < output.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto entry = output[i];
    entry.setPhysicalTile(tile.physical_tile);
    entry.setEntryPoint(tile.entry_point);
    entry.setCommandAddress(tile.command_address);
    entry.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = entry.initSegments(list_length(tile.segments));
    for (unsigned j = 0; j < segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto out = segments[j];
      out.setAddress(segment.address);
      out.setMemorySize(segment.memory_size);
      out.setBlobIndex(file_u32(segment.blob, "blob index"));
      out.setBlobOffset(segment.blob_offset);
      out.setFileSize(segment.file_size);
      out.setFlags(segment.flags);
    }
  }
}

// Shape and slice lists are sized from the binding's own vectors, so each inner loop stays inside
// both.
void write_bindings(::capnp::List<schema::Binding>::Builder output,
                    const std::vector<Binding>& bindings) {
  for (unsigned i = 0; i < output.size(); ++i) {
    const Binding& binding = bindings[i];
    auto entry = output[i];
    entry.setName(text(binding.name));
    entry.setDtype(text(binding.dtype));
    auto shape = entry.initShape(list_length(binding.shape));
    for (unsigned j = 0; j < shape.size(); ++j) {
      shape.set(j, binding.shape[j]);
    }
    auto slices = entry.initSlices(list_length(binding.slices));
    for (unsigned j = 0; j < slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      slices[j].setTile(slice.tile);
      slices[j].setTileAddress(slice.tile_address);
      slices[j].setFileOffset(slice.file_offset);
      slices[j].setSize(slice.size);
    }
  }
}

// Pages, attach order and calls are copied in vector order; each call's input and output slices
// are written by write_host_slices into lists sized from the call.
void write_host_exchange(schema::HostExchange::Builder output, const HostExchange& host) {
  output.setStartupMark(host.startup_mark);
  output.setCommandPage(host.command_page);
  output.setCommandOffset(host.command_offset);
  auto pages = output.initPages(list_length(host.pages));
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(host.pages[i].index);
    pages[i].setSize(host.pages[i].size);
  }
  auto attach_order = output.initAttachOrder(list_length(host.attach_order));
  for (unsigned i = 0; i < attach_order.size(); ++i) {
    attach_order.set(i, host.attach_order[i]);
  }
  auto calls = output.initCalls(list_length(host.calls));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    calls[i].setName(text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    write_host_slices(calls[i].initInputs(list_length(call.inputs)), call.inputs);
    write_host_slices(calls[i].initOutputs(list_length(call.outputs)), call.outputs);
  }
}

void write_host_slices(::capnp::List<schema::HostSlice>::Builder output,
                       const std::vector<HostSlice>& slices) {
  for (unsigned i = 0; i < output.size(); ++i) {
    const HostSlice& slice = slices[i];
    output[i].setPage(slice.page);
    output[i].setPageOffset(slice.page_offset);
    output[i].setFileOffset(slice.file_offset);
    output[i].setSize(slice.size);
  }
}

// Validation runs inside the lambda, so a broken rule and a Cap'n Proto exception share the one
// discard path. On success, close is called before the stream is released; for a FileOutput, that
// close is what renames the temporary file over the target.
std::expected<void, PackageError> Application::write(std::unique_ptr<OutputStream> output) const {
  ZEL_ASSERT(output != nullptr, "package written to a null output stream");
  auto written = [&]() -> std::expected<Digest, PackageError> {
    ZEL_TRY(validate());
    ZEL_INFO("zel_package", "writing application package", {"tiles", tiles.size()},
             {"blobs", blobs.size()});
    try {
      return write_message(*this, *output);
    } catch (const ::kj::Exception& exception) {
      return std::unexpected(PackageError(capnp_error(exception)));
    }
  }();
  if (!written) {
    // A file output then leaves its path as it was.
    output->discard();
    return std::unexpected(std::move(written).error());
  }
  const auto closed = output->close();
  // The stream is destroyed before its close result is inspected; for a FileOutput whose close
  // failed, close has already discarded the temporary file, so destruction has nothing left to
  // remove.
  output.reset();
  if (!closed) {
    return std::unexpected(PackageError(closed.error()));
  }
  // Reached only after a successful close, so the logged digest matches a package that is in
  // place.
  ZEL_INFO("zel_package", "application package written", {"digest", hex_digest(*written)});
  return {};
}

}  // namespace zel_package
