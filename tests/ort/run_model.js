// Runs a model with onnxruntime-node on the pixel values and ids the test dumped, and prints the
// named output as JSON: the independent check of our own session's numbers.
// Usage: node run_model.js <model> <pixels.f32> <ids comma-separated> <output name>
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, pixelsFile, idsText, output] = process.argv.slice(2);
  const bytes = fs.readFileSync(pixelsFile);
  const pixels = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const ids = BigInt64Array.from(idsText.split(',').filter((s) => s.length > 0).map(BigInt));
  const session = await ort.InferenceSession.create(model);
  const result = await session.run({
    input_ids: new ort.Tensor('int64', ids, [1, ids.length]),
    pixel_values: new ort.Tensor('float32', pixels, [1, 3, 512, 512]),
  });
  process.stdout.write(JSON.stringify(Array.from(result[output].data)));
}

main().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
