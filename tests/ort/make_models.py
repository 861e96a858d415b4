#!/usr/bin/python3
"""Writes the tiny stand-in vector models into the folder given as the first argument.

vector.onnx: inputs "input_ids" (int64 [1, n]) and "pixel_values" (float32 [1, 3, 512, 512]);
"l2norm_text_embeddings" is the L2-normalised sum of the embedding rows of the ids,
"l2norm_image_embeddings" the L2-normalised per-channel means of the pixels. Row i of the
embedding table is (i*7 % 11 - 5, i*3 % 13 - 6, i*5 % 17 - 8), so tests can predict both.
no_outputs.onnx: the same graph with other output names. int64_outputs.onnx: the right names,
int64 outputs. not_a_model.onnx: bytes that are no model.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

ROWS = 4096


def table():
    i = np.arange(ROWS, dtype=np.int64)
    return np.stack([(i * 7) % 11 - 5, (i * 3) % 13 - 6, (i * 5) % 17 - 8], axis=1).astype(np.float32)


def graph(text_out, image_out, out_type):
    e = helper.make_tensor("E", TensorProto.FLOAT, [ROWS, 3], table().flatten().tolist())
    axes1 = helper.make_tensor("axes1", TensorProto.INT64, [1], [1])
    nodes = [
        helper.make_node("Gather", ["E", "input_ids"], ["rows"], axis=0),
        helper.make_node("ReduceSum", ["rows", "axes1"], ["text_sum"], keepdims=0),
        helper.make_node("LpNormalization", ["text_sum"], ["text_f"], axis=-1, p=2),
        helper.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("LpNormalization", ["means"], ["image_f"], axis=-1, p=2),
    ]
    if out_type == TensorProto.FLOAT:
        nodes += [helper.make_node("Identity", ["text_f"], [text_out]),
                  helper.make_node("Identity", ["image_f"], [image_out])]
    else:
        nodes += [helper.make_node("Cast", ["text_f"], [text_out], to=out_type),
                  helper.make_node("Cast", ["image_f"], [image_out], to=out_type)]
    g = helper.make_graph(
        nodes, "tiny_vector",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 512, 512])],
        [helper.make_tensor_value_info(text_out, out_type, [1, 3]),
         helper.make_tensor_value_info(image_out, out_type, [1, 3])],
        initializer=[e, axes1])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(graph("l2norm_text_embeddings", "l2norm_image_embeddings", TensorProto.FLOAT),
              os.path.join(out, "vector.onnx"))
    onnx.save(graph("text_embeds", "image_embeds", TensorProto.FLOAT),
              os.path.join(out, "no_outputs.onnx"))
    onnx.save(graph("l2norm_text_embeddings", "l2norm_image_embeddings", TensorProto.INT64),
              os.path.join(out, "int64_outputs.onnx"))
    with open(os.path.join(out, "not_a_model.onnx"), "wb") as f:
        f.write(b"this is not an ONNX model\n" * 4)


if __name__ == "__main__":
    main()
