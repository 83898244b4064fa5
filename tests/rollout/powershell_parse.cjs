// Parses each PowerShell script named with tree-sitter's PowerShell grammar
// (WebAssembly, so nothing is built at install time) and prints, as JSON,
// [file, {fault, functions, commands}] for each: fault is null, or the line
// and column of the first ERROR or MISSING node; functions, the names the
// script defines; commands, [name, line:column] for each command it calls,
// the name being the whole command where it is invoked with & or . rather
// than named.
const fs = require('node:fs');
const { Parser, Language } = require('web-tree-sitter');

function where(node) {
  return `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
}

function firstFault(node) {
  if (node.isError || node.isMissing) {
    return where(node);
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

function collect(node, found) {
  if (node.type === 'function_name') {
    found.functions.push(node.text);
  }
  if (node.type === 'command') {
    const first = node.children[0];
    const name = first && first.type === 'command_name' ? first.text : node.text;
    found.commands.push([name, where(node)]);
  }
  for (const child of node.children) {
    collect(child, found);
  }
  return found;
}

async function main() {
  await Parser.init();
  const grammar = await Language.load(
    require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(grammar);
  const results = process.argv.slice(2).map((file) => {
    const tree = parser.parse(fs.readFileSync(file, 'utf8'));
    const found = collect(tree.rootNode, { functions: [], commands: [] });
    return [file, { fault: firstFault(tree.rootNode), ...found }];
  });
  process.stdout.write(JSON.stringify(results));
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
