// Named icons from the Lucide set, drawn inline as SVG markup.
import {
  ArrowLeft,
  Bell,
  Bot,
  Check,
  ChevronDown,
  ChevronRight,
  ChevronUp,
  CircleAlert,
  CircleCheck,
  CircleStop,
  Cloud,
  Copy,
  Eye,
  FileText,
  Flag,
  GitPullRequest,
  Hexagon,
  Info,
  Layers,
  ListChecks,
  ListOrdered,
  LoaderCircle,
  MessageCircle,
  MessagesSquare,
  OctagonX,
  PanelLeft,
  PanelRight,
  PlaneLanding,
  Play,
  Plus,
  Puzzle,
  Reply,
  Search,
  Settings,
  SquareTerminal,
  TriangleAlert,
  User,
  X,
  Zap,
  Download,
  Keyboard,
  RotateCcw,
  FolderOpen,
  Hand,
  ExternalLink,
  Trash2,
  Workflow,
  Folder,
  ArrowUp,
  Clock,
  Laptop,
  Image,
  FileCode,
} from "lucide";
import { esc } from "../core/escape";

type IconNode = ReadonlyArray<readonly [string, Record<string, string | number | undefined>]>;

const ICONS: Record<string, IconNode> = {
  diagram: Workflow,
  sessions: Layers,
  tasks: ListChecks,
  fileText: FileText,
  bus: MessagesSquare,
  flag: Flag,
  execute: Zap,
  reply: Reply,
  eye: Eye,
  plugins: Puzzle,
  play: Play,
  queue: ListOrdered,
  settings: Settings,
  hexagon: Hexagon,
  alert: TriangleAlert,
  info: Info,
  search: Search,
  chevron: ChevronDown,
  chevronRight: ChevronRight,
  chevronUp: ChevronUp,
  close: X,
  sidebar: PanelLeft,
  details: PanelRight,
  plus: Plus,
  check: Check,
  copy: Copy,
  spinner: LoaderCircle,
  working: LoaderCircle,
  shell: SquareTerminal,
  terminal: SquareTerminal,
  user: User,
  back: ArrowLeft,
  cloud: Cloud,
  bell: Bell,
  review: GitPullRequest,
  landing: PlaneLanding,
  chat: MessageCircle,
  agent: Bot,
  blocked: OctagonX,
  error: CircleAlert,
  warning: TriangleAlert,
  approval: CircleAlert,
  done: CircleCheck,
  download: Download,
  keyboard: Keyboard,
  reset: RotateCcw,
  restart: RotateCcw,
  folderOpen: FolderOpen,
  hand: Hand,
  external: ExternalLink,
  externalLink: ExternalLink,
  trash: Trash2,
  folder: Folder,
  up: ArrowUp,
  recent: Clock,
  laptop: Laptop,
  stop: CircleStop,
  image: Image,
  fileCode: FileCode,
};

export function icon(name: string, size = 16): string {
  const node = ICONS[name];
  if (!node) return "";
  const inner = node
    .map(([tag, a]) => {
      const at = Object.entries(a)
        .filter(([, v]) => v !== undefined)
        .map(([k, v]) => ` ${k}="${esc(v)}"`)
        .join("");
      return `<${tag}${at}/>`;
    })
    .join("");
  return (
    `<svg class="ui-icon" data-i="${esc(name)}" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" ` +
    `stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${inner}</svg>`
  );
}
