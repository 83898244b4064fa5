// Parses each PowerShell script named with tree-sitter's PowerShell grammar
// (WebAssembly, so nothing is built at install time) and prints, as JSON,
// [file, where] for each: where is null, or the line and column of the
// first ERROR or MISSING node.
const fs = require('node:fs');
const { Parser, Language } = require('web-tree-sitter');

function firstFault(node) {
  if (node.isError || node.isMissing) {
    return `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
  }
  if (!node.hasError) {
    return null;
  }
  for (const child of node.children) {
    const found = firstFault(child);
    if (found) {
      return found;
    }
  }
  return 'somewhere';
}

async function main() {
  await Parser.init();
  const grammar = await Language.load(
    require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(grammar);
  const results = process.argv.slice(2).map((file) => {
    const tree = parser.parse(fs.readFileSync(file, 'utf8'));
    return [file, firstFault(tree.rootNode)];
  });
  process.stdout.write(JSON.stringify(results));
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
