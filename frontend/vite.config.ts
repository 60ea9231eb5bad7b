import { defineConfig } from "vitest/config";

// The page is embedded in the program and served from the bridge's root, so every asset path is
// relative to it and nothing is fetched from elsewhere.
export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
