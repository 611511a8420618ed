from tollmere.cli import main as vant_main
