import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Font sources are named like "inter-latin-500-normal.woff2"; they are served as "inter-500-<hash>".
function assetName(name: string | undefined): string {
  const font = /^(.*)-latin-(\d{3})-normal\.(woff2?)$/.exec(name ?? "");
  if (font) return `assets/${font[1]}-${font[2]}-[hash].${font[3]}`;
  if (name?.endsWith(".css")) return "assets/index-[hash].css";
  return "assets/[name]-[hash][extname]";
}

// One HTML page, one script, one style sheet and the font files: no split chunks, nothing inlined.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "../build/dist/renderer",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: (info) => assetName(info.names[0]),
      },
    },
  },
});
