// Validates each OpenAPI document named on the command line against the OpenAPI 3.0 schema, with every
// $ref resolved. Prints one line per document; exits non-zero when any document fails or none was given.
'use strict';

const fs = require('fs');
const SwaggerParser = require('@apidevtools/swagger-parser');

async function main(files) {
  if (files.length === 0) {
    console.error('usage: node validate.js DOCUMENT.json...');
    return 2;
  }
  let failed = 0;
  for (const file of files) {
    try {
      const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (doc.openapi !== '3.0.0') throw new Error(`"openapi" is ${JSON.stringify(doc.openapi)}, not "3.0.0"`);
      await SwaggerParser.validate(doc);
      console.log(`valid: ${file}`);
    } catch (err) {
      failed++;
      console.error(`INVALID: ${file}: ${err.message}`);
    }
  }
  return failed === 0 ? 0 : 1;
}

main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
  console.error(err);
  process.exit(1);
});
