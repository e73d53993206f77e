#!/usr/bin/python3
"""Writes model directories whose checkpoints the conversion must refuse
cheaply, for scripts/bench.d/encoder-store:  hostile_checkpoints.py OUTDIR

  legacy-none/  a 10 MB checkpoint in the older pickle form: protocol 2, then
                None opcodes to the end, without STOP
  zip-20m/      a 20 KB zip whose deflated data.pkl of the same opcodes
                inflates to 20 MB
  zip-200m/     a 195 KB zip whose data.pkl inflates to 200 MB

Each lies at OUTDIR/<shape>/models/bench/bert with the other model files of a
tiny BERT model, so that ostrel_modelstore_bench OUTDIR/<shape> convert reaches it.
"""
import io
import json
import os
import sys
import zipfile


def model_dir(out, shape, checkpoint):
    d = os.path.join(out, shape, "models", "bench", "bert")
    os.makedirs(d, exist_ok=True)
    config = {"architectures": ["BertModel"], "hidden_act": "gelu", "hidden_size": 4, "intermediate_size": 8,
              "max_position_embeddings": 8, "model_type": "bert", "num_attention_heads": 2,
              "num_hidden_layers": 1, "type_vocab_size": 2, "vocab_size": 5}
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(d, "vocab.txt"), "w") as f:
        f.write("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n")
    with open(os.path.join(d, "tokenizer_config.json"), "w") as f:
        f.write("{}\n")
    with open(os.path.join(d, "pytorch_model.bin"), "wb") as f:
        f.write(checkpoint)


def nones(size):
    return b"\x80\x02" + b"N" * (size - 2)


def zipped(pickle):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("archive/data.pkl", pickle)
    return buf.getvalue()


def main():
    out = sys.argv[1]
    model_dir(out, "legacy-none", nones(10_000_000))
    model_dir(out, "zip-20m", zipped(nones(20_000_000)))
    model_dir(out, "zip-200m", zipped(nones(200_000_000)))


if __name__ == "__main__":
    main()
