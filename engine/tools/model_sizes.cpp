#include "lumaro/model_files.h"
#include "random_checkpoint.h"

namespace lumaro::whisper::tool {

const std::map<std::string, ModelDims>& real_model_sizes() {
    static const std::map<std::string, ModelDims> sizes = [] {
        std::map<std::string, ModelDims> by_name;
        for (const ModelInfo& model : official_models()) by_name.emplace(model.name, model.dims);
        return by_name;
    }();
    return sizes;
}

}  // namespace lumaro::whisper::tool
