"""Writes tiny random-weight models in the gguf format for the tests and the
benchmark: a 2-layer llama-architecture language model with a small
SentencePiece-style vocabulary (control, byte and a few word tokens), and a
CLIP image encoder with a two-layer MLP projector.

    python3 tiny_gguf.py llama OUT.gguf [--width 384] [--pooling none|mean|last]
                                        [--eos-first | --never-ends] [--seed 7]
    python3 tiny_gguf.py clip OUT.gguf [--patches-per-side 24]
    python3 tiny_gguf.py set DIR      the models the tests use, in DIR

--eos-first makes every prediction the end-of-generation token, so that
generation stops at once. The CLIP encoder reads images of 2 x side pixels
and reports side x side image positions (576 for 24)."""
import os
import argparse

import gguf
import numpy as np

WORDS = ["red", "green", "blue", "the", "a", "cat", "dog", "sat", "on", "mat", "and", "is", "of", "to", "in"]


def vocabulary():
    tokens, scores, types = [], [], []

    def add(text, score, kind):
        if text.encode("utf-8") in tokens:
            return
        tokens.append(text.encode("utf-8"))
        scores.append(score)
        types.append(kind)

    add("<unk>", 0.0, gguf.TokenType.UNKNOWN)
    add("<s>", 0.0, gguf.TokenType.CONTROL)
    add("</s>", 0.0, gguf.TokenType.CONTROL)
    for b in range(256):
        add(f"<0x{b:02X}>", 0.0, gguf.TokenType.BYTE)
    add("\u2581", -1.0, gguf.TokenType.NORMAL)
    for i, w in enumerate(WORDS):
        add("\u2581" + w, -2.0 - i * 0.01, gguf.TokenType.NORMAL)
        add(w, -3.0 - i * 0.01, gguf.TokenType.NORMAL)
    for c in "abcdefghijklmnopqrstuvwxyz":
        add(c, -5.0, gguf.TokenType.NORMAL)
    return tokens, scores, types


def write(path, width=384, pooling="none", eos_first=False, seed=7, layers=2, heads=6, ff=512, context=2048,
          never_ends=False):
    rng = np.random.default_rng(seed)
    tokens, scores, types = vocabulary()
    n_vocab = len(tokens)
    w = gguf.GGUFWriter(path, "llama")
    w.add_name("kolvane-tiny")
    w.add_context_length(context)
    w.add_embedding_length(width)
    w.add_block_count(layers)
    w.add_feed_forward_length(ff)
    w.add_head_count(heads)
    w.add_head_count_kv(heads)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(width // heads)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    if pooling != "none":
        w.add_pooling_type({"mean": gguf.PoolingType.MEAN, "last": gguf.PoolingType.LAST}[pooling])
    w.add_tokenizer_model("llama")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)

    def matrix(rows, cols, scale=None):
        s = scale if scale is not None else 1.0 / np.sqrt(cols)
        return (rng.standard_normal((rows, cols)) * s).astype(np.float32)

    embd = matrix(n_vocab, width, 1.0)
    out = matrix(n_vocab, width, 4.0 / np.sqrt(width))
    # Byte tokens and <unk> are never chosen (their logits stay 0 while the
    # best of the others is all but surely positive): generated text is
    # plain ASCII and decodes as UTF-8 whatever the prompt.
    out[0, :] = 0.0
    out[3:259, :] = 0.0
    if never_ends:  # no end token either: every generation runs to its limit
        out[2, :] = 0.0
    if eos_first:
        # The layers add nothing, so the last hidden state is the token's own
        # embedding, whose first entry is always large and positive; only the
        # end token's output row reads that entry.
        embd[:, 0] = 10.0
        out[:] = 0.0
        out[2, 0] = 1.0
    w.add_tensor("token_embd.weight", embd)
    w.add_tensor("output_norm.weight", np.ones(width, dtype=np.float32))
    w.add_tensor("output.weight", out)
    for i in range(layers):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", np.ones(width, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            m = matrix(width, width)
            if eos_first and name == "attn_output":
                m[:] = 0.0
            w.add_tensor(p + name + ".weight", m)
        w.add_tensor(p + "ffn_norm.weight", np.ones(width, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", matrix(ff, width))
        w.add_tensor(p + "ffn_up.weight", matrix(ff, width))
        down = matrix(width, ff)
        if eos_first:
            down[:] = 0.0
        w.add_tensor(p + "ffn_down.weight", down)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def write_clip(path, side=24, patch=2, width=32, heads=2, ff=64, layers=2, projection=48, seed=11):
    rng = np.random.default_rng(seed)
    w = gguf.GGUFWriter(path, "clip")
    w.add_name("kolvane-tiny-clip")
    w.add_string("clip.projector_type", "mlp")
    w.add_bool("clip.has_vision_encoder", True)
    w.add_bool("clip.has_text_encoder", False)
    w.add_bool("clip.use_gelu", True)
    w.add_uint32("clip.vision.image_size", side * patch)
    w.add_uint32("clip.vision.patch_size", patch)
    w.add_uint32("clip.vision.embedding_length", width)
    w.add_uint32("clip.vision.feed_forward_length", ff)
    w.add_uint32("clip.vision.block_count", layers)
    w.add_uint32("clip.vision.projection_dim", projection)
    w.add_uint32("clip.vision.attention.head_count", heads)
    w.add_float32("clip.vision.attention.layer_norm_epsilon", 1e-5)
    w.add_array("clip.vision.image_mean", [0.5, 0.5, 0.5])
    w.add_array("clip.vision.image_std", [0.5, 0.5, 0.5])
    w.add_file_type(gguf.LlamaFileType.ALL_F32)

    def t(name, *shape, scale=None):
        fan_in = shape[-1] if len(shape) > 1 else 1
        s = scale if scale is not None else 1.0 / np.sqrt(fan_in)
        w.add_tensor(name, (rng.standard_normal(shape) * s).astype(np.float32))

    def ones(name, n):
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    def zeros(name, n):
        w.add_tensor(name, np.zeros(n, dtype=np.float32))

    t("v.patch_embd.weight", width, 3, patch, patch, scale=0.5)
    zeros("v.patch_embd.bias", width)
    t("v.position_embd.weight", side * side, width, scale=0.1)
    ones("v.pre_ln.weight", width)
    zeros("v.pre_ln.bias", width)
    for i in range(layers):
        p = f"v.blk.{i}."
        for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
            t(p + name + ".weight", width, width)
            zeros(p + name + ".bias", width)
        ones(p + "ln1.weight", width)
        zeros(p + "ln1.bias", width)
        ones(p + "ln2.weight", width)
        zeros(p + "ln2.bias", width)
        t(p + "ffn_up.weight", ff, width)
        zeros(p + "ffn_up.bias", ff)
        t(p + "ffn_down.weight", width, ff)
        zeros(p + "ffn_down.bias", width)
    t("mm.0.weight", projection, width)
    zeros("mm.0.bias", projection)
    t("mm.2.weight", projection, projection)
    zeros("mm.2.bias", projection)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


# The models the tests use, by file name.
STANDARD_SET = {
    "tiny.gguf": lambda p: write(p),
    "tiny-mean.gguf": lambda p: write(p, pooling="mean", seed=8),
    "tiny-eos.gguf": lambda p: write(p, width=64, heads=2, ff=128, eos_first=True),
    "small.gguf": lambda p: write(p, width=32, heads=2, ff=64, seed=9),
    "never-ends.gguf": lambda p: write(p, width=32, heads=2, ff=64, seed=9, never_ends=True),
    "tiny-clip.gguf": lambda p: write_clip(p),
    "tiny-clip-256.gguf": lambda p: write_clip(p, side=16),
}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("kind", choices=["llama", "clip", "set"])
    a.add_argument("out")
    a.add_argument("--width", type=int, default=384)
    a.add_argument("--pooling", choices=["none", "mean", "last"], default="none")
    a.add_argument("--eos-first", action="store_true")
    a.add_argument("--never-ends", action="store_true")
    a.add_argument("--seed", type=int, default=7)
    a.add_argument("--patches-per-side", type=int, default=24)
    args = a.parse_args()
    if args.kind == "llama":
        write(args.out, args.width, args.pooling, args.eos_first, args.seed, never_ends=args.never_ends)
    elif args.kind == "clip":
        write_clip(args.out, args.patches_per_side)
    else:
        os.makedirs(args.out, exist_ok=True)
        for name, make in STANDARD_SET.items():
            make(os.path.join(args.out, name))


if __name__ == "__main__":
    main()
