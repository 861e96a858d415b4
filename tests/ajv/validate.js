// Validates answers against a JSON schema with the 2020-12 draft.
// Usage: node validate.js SCHEMA.json ANSWERS.json; prints one line per answer, "valid" or
// "invalid", in order.
const fs = require('fs');
const Ajv2020 = require('ajv/dist/2020');

const schema = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const answers = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const validate = new Ajv2020({ strict: true }).compile(schema);
for (const answer of answers) console.log(validate(answer) ? 'valid' : 'invalid');
