#!/usr/bin/python3
"""Trains a small SentencePiece unigram model with spm_train (nmt_nfkc) and exports it as an
XLM-RoBERTa-style tokenizer.json into the folder given as the first argument.

Writes corpus.txt, spm.model (the oracle's model for spm_encode) and tokenizer.json: the pieces
and scores, unk_id and the precompiled charsmap of the model; normalizer Sequence[Precompiled,
Replace(" {2,}" -> " ")], pre-tokenizer Metaspace (always, split), Unigram, and the template
"<s> $A </s>". With "--texts N SEED" it also prints N mixed test texts, one a line.
"""
import base64
import json
import os
import random
import subprocess
import sys

from sentencepiece import sentencepiece_model_pb2 as pb

WORDS_EN = ["city", "night", "river", "mountain", "portrait", "sunset", "street", "cat", "dog",
            "flower", "forest", "ocean", "car", "window", "light", "shadow", "blue", "red",
            "green", "golden", "old", "new", "bright", "dark", "photo", "painting", "the", "a",
            "of", "in", "with", "and", "over", "under", "Neon", "Tokyo", "Paris", "winter"]
WORDS_ZH = ["城市", "夜景", "河流", "山脉", "人像", "日落", "街道", "猫", "狗", "花朵", "森林",
            "海洋", "汽车", "窗户", "灯光", "阴影", "蓝色", "红色", "绿色", "金色", "古老",
            "明亮", "黑暗", "照片", "绘画", "风景", "建筑", "雪", "雨", "春天", "秋天", "的"]
WORDS_FULL = ["ＡＢＣ", "１２３", "Ｔｏｋｙｏ", "ｃｉｔｙ", "！", "？", "（照片）", "，", "。",
              "ﾃｽﾄ", "①", "㍻"]
RARE = ["鱻", "龘", "𠀋", "é", "ß", "Ω", "😀", "ÿ"]


def sentence(rng, rare=False):
    parts = []
    for _ in range(rng.randint(1, 8)):
        k = rng.random()
        if k < 0.4:
            parts.append(rng.choice(WORDS_EN))
        elif k < 0.8:
            parts.append(rng.choice(WORDS_ZH))
        elif k < 0.95 or not rare:
            parts.append(rng.choice(WORDS_FULL))
        else:
            parts.append(rng.choice(RARE))
    out = parts[0]
    for p in parts[1:]:
        out += rng.choice([" ", "", "\u3000" if rare else " ", "-", ","]) + p
    return out.strip("\u3000 ")


def train(out):
    rng = random.Random(7)
    corpus = os.path.join(out, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for _ in range(3000):
            f.write(sentence(rng) + "\n")
    prefix = os.path.join(out, "spm")
    subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + prefix,
                    "--vocab_size=300", "--model_type=unigram",
                    "--normalization_rule_name=nmt_nfkc", "--character_coverage=0.995",
                    "--minloglevel=2"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    m = pb.ModelProto()
    with open(prefix + ".model", "rb") as f:
        m.ParseFromString(f.read())
    vocab = [[p.piece, p.score] for p in m.pieces]
    unk = next(i for i, p in enumerate(m.pieces) if p.type == pb.ModelProto.SentencePiece.UNKNOWN)
    bos = next(i for i, p in enumerate(m.pieces) if p.piece == "<s>")
    eos = next(i for i, p in enumerate(m.pieces) if p.piece == "</s>")
    charsmap = base64.b64encode(m.normalizer_spec.precompiled_charsmap).decode()
    specials = [{"id": i, "content": m.pieces[i].piece, "single_word": False, "lstrip": False,
                 "rstrip": False, "normalized": False, "special": True} for i in (unk, bos, eos)]
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": specials,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",
                          "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [bos], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [eos], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": True},
        "model": {"type": "Unigram", "unk_id": unk, "vocab": vocab, "byte_fallback": False},
    }
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if len(sys.argv) >= 5 and sys.argv[2] == "--texts":
        rng = random.Random(int(sys.argv[4]))
        for _ in range(int(sys.argv[3])):
            print(sentence(rng, rare=True))
        return
    train(out)


if __name__ == "__main__":
    main()
