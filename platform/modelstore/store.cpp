/*
 * Runs the three steps that `load` chains over the directory `modelsDir/model`, each only after
 * the one before succeeded. `download` fetches config.json first, because its model type decides
 * whether the checkpoint, vocabulary and tokenizer config are fetched at all. `convert` reads the
 * config, vocabulary and checkpoint, builds the whole converted file in memory with `buildImage`,
 * and writes it through a `TempFile` that is committed last. `loadEncoder` checks the type, the
 * architecture and the vocabulary size against the mapped converted file. `load` keeps the current
 * step's prefix so that running out of memory fails like that step's other errors.
 */
#include "platform/modelstore/store.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/modelstore/checkpoint.h"
#include "platform/modelstore/config.h"
#include "platform/modelstore/download.h"
#include "platform/modelstore/files.h"
#include "platform/modelstore/log.h"
#include "platform/modelstore/modelfile.h"
#include "platform/modelstore/quote.h"

namespace ostrel::modelstore {
namespace {

// The download step: every model file that is missing is fetched.
Expected<void> download(const Settings& s, const std::string& dir, Logger& log) {
  // The directory must exist before any fetch; if it cannot be made, nothing is fetched.
  if (auto made = makeDirectories(dir); !made)
    return unexpected("error creating model path " + quote(dir) + ": " + made.error());
  auto fetch = [&](std::string_view name) -> Expected<void> {
    std::string path = joinPath(dir, name);
    if (s.downloadMissingOnly && presentFile(path)) {
      log.debug("model file already exists, skipping download", {{"file", path}});
      return {};
    }
    // The URL is the hub, the model name, "resolve/main" and the file name, joined by slashes.
    std::string url = s.hubUrl + "/" + s.model + "/resolve/main/" + std::string(name);
    return fetchFile(url, path, s.accessToken, log);
  };
  // A non-bert config.json stops the step after this single fetch, so none of the other three
  // files are requested.
  if (auto fetched = fetch("config.json"); !fetched) return fetched;
  auto type = readModelType(joinPath(dir, "config.json"));
  if (!type) return unexpected(std::move(type).error());
  if (*type != "bert") return unexpected("unsupported model type for download: " + quote(*type));
  for (const char* name : {"pytorch_model.bin", "vocab.txt", "tokenizer_config.json"})
    if (auto fetched = fetch(name); !fetched) return fetched;
  return {};
}

// The image of the converted model file of `config` with the checkpoint's
// tensors copied in; writes the log lines on parameters that none filled and
// on tensors that no parameter took.
Expected<std::unique_ptr<unsigned char, decltype(&std::free)>> buildImage(const bert::Config& config,
                                                                          const Checkpoint& checkpoint,
                                                                          const ModelLayout& layout, Logger& log) {
  // calloc: the padding and any parameter that no tensor fills stay zero.
  std::unique_ptr<unsigned char, decltype(&std::free)> image(
      static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(layout.fileSize), 1)), &std::free);
  if (!image) return unexpected("cannot allocate " + std::to_string(layout.fileSize) + " bytes for the model");
  writeModelHeader(config, layout.fileSize, image.get());
  const std::vector<Placement>& placements = layout.placements;
  // The keys view names held in `layout.placements`, which outlives this map. If two placements
  // share a name, `emplace` keeps the first.
  std::unordered_map<std::string_view, std::size_t> byName;
  for (std::size_t k = 0; k < placements.size(); ++k) byName.emplace(placements[k].parameter.name, k);
  std::vector<bool> filled(placements.size(), false);
  std::vector<std::string_view> unmapped;
  // A tensor without a matching parameter is only logged as unmapped, never a failure.
  for (const Tensor& t : checkpoint.tensors) {
    auto it = byName.find(t.name);
    if (it == byName.end()) {
      unmapped.push_back(t.name);
      continue;
    }
    const Placement& p = placements[it->second];
    // Only element counts are compared, not shapes: a [2,3] tensor fills a [3,2] parameter, since
    // both have 6 elements.
    if (t.numel() != p.parameter.numel) return unexpected("error setting " + t.name + ": dim mismatch");
    // `p.offset` is a byte position in the image; the tensor's values are written there as floats.
    if (auto copied = copyAsFloat(t, reinterpret_cast<float*>(image.get() + p.offset)); !copied)
      return unexpected("error setting " + t.name + ": " + copied.error());
    filled[it->second] = true;
  }
  // Runs after every matched tensor has been copied into the image.
  packWeights(layout, image.get());
  log.debug("Reporting possible conversion mapping anomalies");
  // Parameters left unfilled keep calloc's zeros and are only reported at debug level.
  for (std::size_t k = 0; k < placements.size(); ++k)
    if (!filled[k]) log.debug("parameter not initialized", {{"parameter", placements[k].parameter.name}});
  for (auto name : unmapped) log.debug("parameter not mapped", {{"parameter", name}});
  return image;
}

// The conversion step: the converted model file is built when it is missing.
Expected<void> convert(const Settings& s, const std::string& dir, Logger& log, std::FILE* out) {
  auto type = readModelType(joinPath(dir, "config.json"));
  if (!type) return unexpected(std::move(type).error());
  if (*type != "bert") return unexpected("unsupported model type: " + quote(*type));
  std::string target = joinPath(dir, kModelFileName);
  // The type check runs first, so a non-bert config.json fails even when a converted file is
  // already present.
  if (s.convertMissingOnly && presentFile(target)) {
    log.info("model file already exists, skipping conversion", {{"model", target}});
    return {};
  }
  // Precision is checked only when a conversion will actually happen.
  if (!s.float32) return unexpected("unsupported conversion precision: only 32-bit floats are supported");
  auto config = readBertConfig(joinPath(dir, "config.json"));
  if (!config) return unexpected(std::move(config).error());
  // The vocabulary is read only so that a bad vocab.txt fails the conversion; its contents are not
  // used here.
  if (auto vocab = readVocab(joinPath(dir, "vocab.txt")); !vocab) return unexpected(std::move(vocab).error());
  auto checkpoint = readCheckpoint(joinPath(dir, "pytorch_model.bin"));
  if (!checkpoint) return unexpected(std::move(checkpoint).error());

  const ModelLayout layout = modelLayout(*config);
  auto image = buildImage(*config, *checkpoint, layout, log);
  if (!image) return unexpected(std::move(image).error());

  // The line ends without a newline; "Done." completes it only after the commit, so a failure
  // leaves it unfinished.
  std::fprintf(out, "Serializing model to \"%s\"... ", target.c_str());
  std::fflush(out);
  TempFile file;
  // The target is produced only through `commit`; a failed create or write returns before `commit`
  // is reached.
  if (auto created = file.create(target); !created) return unexpected(pathError("open", target, created.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(image->get()), static_cast<std::size_t>(layout.fileSize));
  if (auto written = file.write(bytes); !written) return unexpected(pathError("write", target, written.error()));
  if (auto committed = file.commit(); !committed) return committed;
  std::fputs("Done.\n", out);
  std::fflush(out);
  return {};
}

// The loading step: the text encoder from the model files and the converted
// model file.
Expected<std::unique_ptr<bert::TextEncoder>> loadEncoder(const std::string& dir) {
  const std::string configPath = joinPath(dir, "config.json");
  auto type = readModelType(configPath);
  if (!type) return unexpected(std::move(type).error());
  // This runs even when conversion was skipped, because an existing converted file proves nothing
  // about the current config.json.
  if (*type != "bert") return unexpected("model type " + quote(*type) + " doesn't support the text encoding task");
  // A converted model file made for an earlier config.json does not make a
  // model of another head usable.
  auto architecture = readArchitecture(configPath);
  if (!architecture) return unexpected(std::move(architecture).error());
  if (auto serves = servesTextEncoding(*architecture); !serves)
    return unexpected("failed to load bert model: " + serves.error());
  auto vocab = readVocab(joinPath(dir, "vocab.txt"));
  if (!vocab) return unexpected("failed to load vocabulary for text encoding: " + vocab.error());
  auto lowerCase = readLowerCase(joinPath(dir, "tokenizer_config.json"));
  if (!lowerCase) return unexpected("failed to load tokenizer config for text encoding: " + lowerCase.error());
  auto model = mapModel(joinPath(dir, kModelFileName));
  if (!model) return unexpected("failed to load bert model: " + model.error());
  // Token ids index the word embeddings.
  if (vocab->size() > static_cast<std::size_t>(model->config.vocabSize))
    return unexpected("failed to load bert model: the vocabulary has " + std::to_string(vocab->size()) +
                      " tokens, the model only " + std::to_string(model->config.vocabSize));
  // The vocabulary, weights and mapped storage move into the encoder, which then owns them.
  return std::make_unique<bert::TextEncoder>(std::move(*vocab), *lowerCase, model->config, std::move(model->weights),
                                             std::move(model->storage));
}

}  // namespace

Expected<std::unique_ptr<bert::TextEncoder>> load(const Settings& settings, std::FILE* out, std::FILE* log) {
  // Memory running out fails the step it happens in, as its other failures do.
  const char* step = "";
  try {
    // The logger is built inside the try, so its own allocation failure is also caught.
    Logger logger(log);
    std::string dir = joinPath(settings.modelsDir, settings.model);
    if (auto downloaded = download(settings, dir, logger); !downloaded) return unexpected(std::move(downloaded).error());
    // This is set before `convert` runs, so a bad_alloc inside it gets the same prefix as
    // convert's other failures.
    step = "failed to convert model: ";
    if (auto converted = convert(settings, dir, logger, out); !converted)
      return unexpected("failed to convert model: " + converted.error());
    step = "failed to load bert model: ";
    return loadEncoder(dir);
  } catch (const std::bad_alloc&) {
    // The message uses the prefix of the step that was running, followed by the out-of-memory
    // cause.
    return unexpected(step + systemCause(ENOMEM));
  }
}

}  // namespace ostrel::modelstore
