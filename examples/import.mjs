// examples/import.mjs: the ES module entry and the CommonJS one give the same objects.
import { createRequire } from 'node:module';
import { connectToLocal } from 'tandem5-vorel';

const require = createRequire(import.meta.url);
console.log(connectToLocal === require('tandem5-vorel').connectToLocal); // true
