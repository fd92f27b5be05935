"""Text embeddings per second and generated tokens per second of Kolvane's
llama.cpp models against llama-cpp-python's own Python API, on the same tiny
random-weight model (2 layers, width 384, written here by
tests/tools/tiny_gguf.py), each in a process of its own (the two carry their
own copies of llama.cpp, which must not meet in one process).

Embeddings: short texts of the tiny vocabulary, one text per call, the
sequence vector (mean pooling), L2-normalised on both sides; Kolvane through a
"LLAMAEmbedding" model's predict_one, the peer through Llama.embed.
Generation: greedy continuation of a short prompt to the 512-position limit
(the model never picks its end token); Kolvane through a "LlamaText" model's
predict_one, the peer through Llama.create_completion with top_k 1 and
max_tokens set to the same count. The generators use a 2048-position context
and batches of 512, the embedders 512 positions. Both sides run llama.cpp on
--threads threads (1 by default, the engine's own default): the engine through
KOLVANE_ENGINE_THREADS, the peer through n_threads and n_threads_batch; the
output says how many. bench/run.sh builds the peer's llama.cpp like the setup
builds Kolvane's (GGML_NATIVE off), so both run the same kernels. Pin the run
to as many idle cores as threads (taskset): llama.cpp's threads spin while
they wait for each other, and on busy cores both sides slow down many times.

    python3 bench/compare_llama.py [--texts 300] [--generations 3] [--threads 1]
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEXTS = ["red cat", "the dog sat on the mat", "a green mat and a cat", "blue", "the cat is on the mat",
         "dog and cat", "a red dog sat", "green and blue"]
PROMPT = "the cat"


def run_kolvane(data_dir, n_texts, n_gen, threads):
    os.environ["KOLVANE_ENGINE_THREADS"] = str(threads)
    os.environ["KOLVANE_DATA_DIR"] = data_dir
    os.environ["KOLVANE_DEFAULT_BERT_MODEL"] = "embed.gguf"
    for name in ("KOLVANE_APP_DIR", "KAFKA_HOST", "KAFKA_SCHEMA_REGISTRY_HOST", "PROTOBUF_INC_DIR",
                 "GCLOUD_INC_DIR", "S3_ENDPOINT", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY"):
        os.environ.setdefault(name, "unused")
    os.environ.setdefault("S3_USE_SSL", "false")
    for name in ("RISINGWAVE_DSN", "POSTGRES_DSN"):
        os.environ.setdefault(name, "postgres://unused@127.0.0.1:1/unused")
    from kolvane_bindings import pellary, tarvel

    def model(node):
        return tarvel.create_model_from_config(json.dumps({"modelConfigs": [node]}),
                                               json.dumps({"textual": ["t"]}))

    def record(text):
        r = pellary.InputData()
        r.text = [text]
        return r

    embedder = model({"algorithm": "LLAMAEmbedding", "llamaEmbeddingConfig": {"ggufModelId": "embed.gguf"}})
    records = [record(TEXTS[i % len(TEXTS)]) for i in range(n_texts)]
    embedder.predict_one(records[0])
    t0 = time.perf_counter()
    for r in records:
        embedder.predict_one(r)
    emb_rate = n_texts / (time.perf_counter() - t0)

    generator = model({"algorithm": "LlamaText", "llamaTextConfig": {"ggufModelId": "generate.gguf"}})
    prompt = record(PROMPT)
    texts = []
    t0 = time.perf_counter()
    for _ in range(n_gen):
        texts.append(generator.predict_one(prompt).text_output())
    seconds = time.perf_counter() - t0
    return {"embeddings_per_s": emb_rate, "seconds": seconds, "text": texts[0]}


def run_peer(data_dir, n_texts, n_gen, tokens, threads):
    import llama_cpp

    models = os.path.join(data_dir, "models")
    embedder = llama_cpp.Llama(os.path.join(models, "embed.gguf"), embedding=True, n_ctx=512, n_batch=512,
                               n_ubatch=512, n_threads=threads, n_threads_batch=threads,
                               pooling_type=llama_cpp.LLAMA_POOLING_TYPE_MEAN, verbose=False)
    texts = [TEXTS[i % len(TEXTS)] for i in range(n_texts)]
    embedder.embed(texts[0])
    t0 = time.perf_counter()
    for t in texts:
        embedder.embed(t, normalize=True)
    emb_rate = n_texts / (time.perf_counter() - t0)

    generator = llama_cpp.Llama(os.path.join(models, "generate.gguf"), n_ctx=2048, n_batch=512, n_threads=threads,
                                n_threads_batch=threads, verbose=False)
    out = []
    t0 = time.perf_counter()
    for _ in range(n_gen):
        c = generator.create_completion(PROMPT, max_tokens=tokens, temperature=0.0, top_k=1)
        out.append(c)
    seconds = time.perf_counter() - t0
    return {"embeddings_per_s": emb_rate, "seconds": seconds, "generated": out[0]["usage"]["completion_tokens"],
            "text": out[0]["choices"][0]["text"]}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--texts", type=int, default=300)
    a.add_argument("--generations", type=int, default=3)
    a.add_argument("--side", choices=["kolvane", "peer"])
    a.add_argument("--data-dir")
    a.add_argument("--tokens", type=int, default=0)
    a.add_argument("--threads", type=int, default=1, help="llama.cpp threads of each side")
    args = a.parse_args()
    if args.side == "kolvane":
        print(json.dumps(run_kolvane(args.data_dir, args.texts, args.generations, args.threads)))
        return
    if args.side == "peer":
        print(json.dumps(run_peer(args.data_dir, args.texts, args.generations, args.tokens, args.threads)))
        return

    sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
    import tiny_gguf
    with tempfile.TemporaryDirectory(prefix="kolvane-bench-llama-") as data_dir:
        models = os.path.join(data_dir, "models")
        os.makedirs(models)
        tiny_gguf.write(os.path.join(models, "embed.gguf"), pooling="mean")
        tiny_gguf.write(os.path.join(models, "generate.gguf"), never_ends=True)

        def side(name, tokens=0):
            done = subprocess.run([sys.executable, __file__, "--side", name, "--data-dir", data_dir, "--texts",
                                   str(args.texts), "--generations", str(args.generations), "--tokens",
                                   str(tokens), "--threads", str(args.threads)],
                                  capture_output=True, text=True, check=True)
            return json.loads(done.stdout.strip().splitlines()[-1])

        if importlib.util.find_spec("llama_cpp") is None:
            sys.exit("llama-cpp-python is not installed: bash bench/run.sh compare_llama.py installs it")
        ours = side("kolvane")
        # The prompt's tokens as the tiny vocabulary reads them, from the peer's tokenizer.
        count = subprocess.run(
            [sys.executable, "-c",
             "import llama_cpp, sys; m = llama_cpp.Llama(sys.argv[1], vocab_only=True, verbose=False); "
             "print(len(m.tokenize(sys.argv[2].encode())))", os.path.join(models, "generate.gguf"), PROMPT],
            capture_output=True, text=True, check=True)
        prompt_tokens = int(count.stdout.strip())
        tokens = 512 - prompt_tokens
        peer = side("peer", tokens=tokens)
        if peer["generated"] != tokens:
            print(f"note: the peer generated {peer['generated']} tokens, not {tokens}")
        same = "same text" if ours["text"] == peer["text"] else "texts differ"
        print(f"tiny llama model (2 layers, width 384), {args.texts} texts, {args.generations} generations of "
              f"{tokens} tokens ({same}); {args.threads} llama.cpp thread{'s' if args.threads > 1 else ''} each")
        print(f"{'':28}{'kolvane':>12}{'llama-cpp-python':>20}{'ratio':>8}")
        print(f"{'embeddings/s':28}{ours['embeddings_per_s']:12.1f}{peer['embeddings_per_s']:20.1f}"
              f"{ours['embeddings_per_s'] / peer['embeddings_per_s']:8.2f}")
        ours_tps = tokens * args.generations / ours["seconds"]
        peer_tps = peer["generated"] * args.generations / peer["seconds"]
        print(f"{'generated tokens/s':28}{ours_tps:12.1f}{peer_tps:20.1f}{ours_tps / peer_tps:8.2f}")


if __name__ == "__main__":
    main()
